// The identifiers of both editions. The compatibility edition keeps the type
// library GUID, the ProgIDs and CashVouch, and presents its own Summary class.
#include "editions/edition.h"

namespace editions {

using com::GuidFromString;

// The type library, the CashVouch class and interface and the message type have one value for both
// editions; only the Summary identifiers differ, and those live in the Edition values below.
const com::GUID kTypeLibId = GuidFromString("{4E8A17C2-93D5-4B0E-A6F1-52C90D7E3B10}");
const com::GUID kCashVouchClsid = GuidFromString("{4E8A17C3-93D5-4B0E-A6F1-52C90D7E3B10}");
const com::GUID kCashVouchIid = GuidFromString("{4E8A17C4-93D5-4B0E-A6F1-52C90D7E3B10}");
// CashVouch's earlier interfaces, two of them, kept beside kCashVouchIid so that a host holding an
// older interface still finds the class.
const std::vector<com::GUID> kCashVouchEarlierIids = {
    GuidFromString("{4E8A17C5-93D5-4B0E-A6F1-52C90D7E3B10}"),
    GuidFromString("{4E8A17C6-93D5-4B0E-A6F1-52C90D7E3B10}"),
};
const com::GUID kAccMsgTypeGuid = GuidFromString("{4E8A17CA-93D5-4B0E-A6F1-52C90D7E3B10}");

// A function-local static, built once on the first call, so callers may keep the returned
// reference for the program's life. Its fields follow Edition's order: name, type library version,
// Summary class, Summary interface, its earlier interfaces, the compat flag, then the run
// switches.
const Edition& CurrentEdition() {
  static const Edition e{
      "current",
      "4.1",
      GuidFromString("{4E8A17C7-93D5-4B0E-A6F1-52C90D7E3B10}"),
      GuidFromString("{4E8A17C8-93D5-4B0E-A6F1-52C90D7E3B10}"),
      {GuidFromString("{4E8A17C9-93D5-4B0E-A6F1-52C90D7E3B10}")},
      false,
      {
          .reads_voucher_scope = true,
          .second_table = "",
          .end_on_start_day_moves = true,
          .backfill_clears_up_to_end = true,
          .first_day_backfills = true,
          .currency_from_account_set = true,
          .movement_dimensions = true,
          .day_by_day_steps = false,
      },
  };
  return e;
}

// Every run switch here is the opposite of CurrentEdition's: the voucher scope is not read,
// GLJSC_Temp is filled beside the main fact table, and the steps go day by day. It also lists two
// earlier Summary interfaces and presents the older surface (compat true).
const Edition& CompatEdition() {
  static const Edition e{
      "compat",
      "3.5",
      GuidFromString("{4E8A17CB-93D5-4B0E-A6F1-52C90D7E3B10}"),
      GuidFromString("{4E8A17CC-93D5-4B0E-A6F1-52C90D7E3B10}"),
      {GuidFromString("{4E8A17CD-93D5-4B0E-A6F1-52C90D7E3B10}"),
       GuidFromString("{4E8A17CE-93D5-4B0E-A6F1-52C90D7E3B10}")},
      true,
      {
          .reads_voucher_scope = false,
          .second_table = "GLJSC_Temp",
          .end_on_start_day_moves = false,
          .backfill_clears_up_to_end = false,
          .first_day_backfills = false,
          .currency_from_account_set = false,
          .movement_dimensions = false,
          .day_by_day_steps = true,
      },
  };
  return e;
}

}  // namespace editions
