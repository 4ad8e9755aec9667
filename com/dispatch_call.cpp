// Late binding for hosts: a method's id by name and a call with arguments in order.
#include <vector>

#include "com/registry.h"

namespace com {

HRESULT GetDispId(IDispatch* d, const std::string& name, DISPID* out) {
  if (d == nullptr || out == nullptr) return E_POINTER;
  std::u16string w = Utf16FromUtf8(name);
  OLECHAR* names[] = {w.data()};
  return d->GetIDsOfNames(IID_NULL, names, 1, 0, out);
}

HRESULT InvokeMethod(IDispatch* d, DISPID id, VARIANT* args_in_order, uint32_t count,
                     VARIANT* result, EXCEPINFO* excep) {
  if (d == nullptr) return E_POINTER;
  std::vector<VARIANT> reversed(count);
  for (uint32_t i = 0; i < count; ++i) reversed[count - 1 - i] = args_in_order[i];
  DISPPARAMS params{reversed.data(), nullptr, count, 0};
  uint32_t arg_err = 0;
  return d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result, excep, &arg_err);
}

}  // namespace com
