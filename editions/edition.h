// What distinguishes the two editions built from this tree: the identifiers a host
// sees, the Summary surface, and what a Summary run writes, where, and which of its
// steps run. One algorithm in summary/ reads these fields; nothing there is copied
// per edition.
#pragma once

#include <string>
#include <vector>

#include "com/com.h"

namespace editions {

struct Edition {
  const char* name;             // "current" or "compat"
  const char* typelib_version;  // "4.1" / "3.5"
  com::GUID summary_clsid;
  com::GUID summary_iid;
  std::vector<com::GUID> summary_earlier_iids;  // in registration order
  bool compat;  // Summary presents the older interface (type description, dispatch)

  // What a Summary run does.
  struct SummaryRun {
    // The message argument brings the voucher scope ("1": checked vouchers only).
    bool reads_voucher_scope;
    // A second fact table the run fills beside Temp_Etl_GL_Sum and drops at its end
    // ("" for none).
    const char* second_table;
    // A range ending on the ledger's start day is moved to it like one ending before.
    bool end_on_start_day_moves;
    // A backfill run deletes every fact row up to the end, not only the range's.
    bool backfill_clears_up_to_end;
    // A range starting on the year's first day still backfills.
    bool first_day_backfills;
    // Currencies nobody names are the account set's own (UA_Account.cCurCode).
    bool currency_from_account_set;
    // Movement rows carry their dimensions.
    bool movement_dimensions;
    // Which steps run. false (current edition): openings on the year's first day in
    // backfill runs, cumulative rows and the range's movement. true (compatibility
    // edition): openings dated the start day on every run (to both tables), the
    // server procedures in backfill runs, the start day's movement, then every later
    // day's movement once.
    bool day_by_day_steps;
  } summary_run;
};

const Edition& CurrentEdition();
const Edition& CompatEdition();

// Identifiers shared by both editions.
extern const com::GUID kTypeLibId;
extern const com::GUID kCashVouchClsid;
extern const com::GUID kCashVouchIid;
extern const std::vector<com::GUID> kCashVouchEarlierIids;
extern const com::GUID kAccMsgTypeGuid;

}  // namespace editions
