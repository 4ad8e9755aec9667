// Registration in HKEY_CLASSES_ROOT through the system, with the type library
// compiled into this DLL's resources.
#include <cstdlib>
#include <string>
#include <vector>

#include "component/objects.h"
#include "platform/windows/com_server.h"

namespace component {
namespace {

void Anchor() {}

std::vector<platform::win::ServedClass> OwnClasses() {
  const auto& e = ThisEdition();
  return {
      {com::FormatGuid(editions::kCashVouchClsid), "Tallyport.CashVouch", "Tallyport.CashVouch"},
      {com::FormatGuid(e.summary_clsid), "Tallyport.Summary", "Tallyport.Summary"},
  };
}

platform::win::ServedTypeLib OwnTypeLib() {
  // "4.1": major and minor version of the library block.
  std::string v = ThisEdition().typelib_version;
  size_t dot = v.find('.');
  platform::win::ServedTypeLib t;
  t.libid = com::FormatGuid(editions::kTypeLibId);
  t.major = static_cast<uint16_t>(std::atoi(v.substr(0, dot).c_str()));
  t.minor = static_cast<uint16_t>(dot == std::string::npos ? 0 : std::atoi(v.substr(dot + 1).c_str()));
  return t;
}

}  // namespace
}  // namespace component

extern "C" {

com::HRESULT DllRegisterServer() {
  auto t = component::OwnTypeLib();
  return platform::win::RegisterServer(reinterpret_cast<const void*>(&component::Anchor),
                                       component::OwnClasses(), &t);
}

com::HRESULT DllUnregisterServer() {
  auto t = component::OwnTypeLib();
  return platform::win::UnregisterServer(reinterpret_cast<const void*>(&component::Anchor),
                                         component::OwnClasses(), &t);
}

}  // extern "C"
