// Type descriptions of the two dual interfaces: one table per interface, in slot
// order, with dispatch ids, names and parameter types. The same table answers
// GetIDsOfNames, drives Invoke, fixes the order of the vtable methods (checked by
// the tests through the slots) and prints the type library text.
#pragma once

#include <string>
#include <vector>

#include "com/com.h"
#include "editions/edition.h"

namespace component {

// The methods of _CashVouch and _Summary in slot order (after IUnknown's three and
// IDispatch's four). A slot is the index into its InterfaceDesc's methods, the case
// of the class's invoker and the position of the vtable method in objects.h. The
// description and the invoker switch over every slot, so a method added here is
// described and dispatched or the build fails; the surface test calls each vtable
// slot and checks it reaches the method described there.
enum class CashVouchSlot {
  ExtractData,
  SetFiscalDate,
  SetDept,
  SetCus,
  SetSup,
  SetPerson,
  SetItem,
  SetJe,
  GetFx,
  GetCodeFx,
  CopyData,
};
inline constexpr int kCashVouchSlots = static_cast<int>(CashVouchSlot::CopyData) + 1;

// The compatibility edition's interface is every slot before GetAccountBeginPeriod.
enum class SummarySlot {
  ExtractData,
  CreatEipTable,
  AddStartAcc,
  GetFiscalDate,
  GetCodeDc,
  GetCodeQc,
  UpdateOneCode,
  UpdateLjLd,
  AddLjLd,
  AddOneAcc,
  GetCexchId,
  nTOz,
  GetAccountDay,
  GetCodeDcValue,
  GetCexchIdFromCode,
  GetAccountBeginPeriod,
};
inline constexpr int kSummarySlots = static_cast<int>(SummarySlot::GetAccountBeginPeriod) + 1;

enum class PType { None, Variant, Text, I2, Bool, Currency, Date, Recordset };

struct ParamDesc {
  const char* name;
  PType type;
  bool by_value;  // parameters are by reference unless marked by value
};

struct MethodDesc {
  com::DISPID id;
  const char* name;
  std::vector<ParamDesc> params;
  PType result;
};

struct InterfaceDesc {
  const char* name;  // "_CashVouch"
  com::IID iid;
  std::vector<com::IID> earlier_iids;
  std::vector<MethodDesc> methods;  // slot order, after the seven of IDispatch
};

const InterfaceDesc& CashVouchInterface();
const InterfaceDesc& SummaryInterface(const editions::Edition& e);

// The slot of a dispatch id, or -1.
int SlotOfDispId(const InterfaceDesc& d, com::DISPID id);
// The slot of a method name matched without regard to case, or -1.
int SlotOfName(const InterfaceDesc& d, const std::string& name);

// The type library as IDL text: library, the AccMsgType record, both interfaces
// with their earlier IIDs as aliases, and both classes.
std::string TypeLibraryText(const editions::Edition& e);

}  // namespace component
