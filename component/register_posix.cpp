// Registration in our own class registry (com/registry.h), for the Linux runtime.
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "com/error.h"
#include "com/registry.h"
#include "component/objects.h"
#include "platform/platform.h"

namespace component {
namespace {

std::string OwnPath() { return platform::ModulePathOf(reinterpret_cast<const void*>(&OwnPath)); }

// The same library file, wherever it was installed from.
bool SameLibrary(const std::string& a, const std::string& b) {
  return std::filesystem::path(a).filename() == std::filesystem::path(b).filename();
}

std::vector<com::ClassEntry> OwnClasses() {
  const auto& e = ThisEdition();
  std::string path = OwnPath();
  auto with_current = [](std::vector<com::GUID> v, const com::GUID& cur) {
    v.push_back(cur);
    return v;
  };
  return {
      {editions::kCashVouchClsid, "Tallyport.CashVouch", path, "Apartment",
       with_current(editions::kCashVouchEarlierIids, editions::kCashVouchIid)},
      {e.summary_clsid, "Tallyport.Summary", path, "Apartment",
       with_current(e.summary_earlier_iids, e.summary_iid)},
  };
}

}  // namespace
}  // namespace component

extern "C" {

__attribute__((visibility("default"))) com::HRESULT DllRegisterServer() {
  try {
    const auto& e = component::ThisEdition();
    com::Registry::RegisterTypeLib({editions::kTypeLibId, e.typelib_version, 0, component::OwnPath()});
    for (const auto& c : component::OwnClasses()) com::Registry::RegisterClass(c);
    return com::S_OK;
  } catch (const com::Error& err) {
    return err.hr();
  } catch (const std::exception&) {
    return com::E_FAIL;
  }
}

__attribute__((visibility("default"))) com::HRESULT DllUnregisterServer() {
  try {
    const auto& e = component::ThisEdition();
    // Both editions register CashVouch's CLSID and the same ProgIDs, and the last
    // registration wins; a class now served by another library is not ours to remove.
    for (const auto& c : component::OwnClasses()) {
      auto found = com::Registry::FindClass(c.clsid);
      if (found && component::SameLibrary(found->server_path, c.server_path))
        com::Registry::UnregisterClass(c.clsid);
    }
    com::Registry::UnregisterTypeLib(editions::kTypeLibId, e.typelib_version);
    return com::S_OK;
  } catch (const com::Error& err) {
    return err.hr();
  } catch (const std::exception&) {
    return com::E_FAIL;
  }
}

}  // extern "C"
