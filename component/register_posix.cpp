// Registration in our own class registry (com/registry.h), for the Linux runtime.
#include <dlfcn.h>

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

// Why the last registration call failed, for the host to show.
std::string g_last_error;

com::HRESULT Fail(const char* what, const std::exception& e) {
  g_last_error = std::string(what) + " of " + OwnPath() + ": " + e.what();
  if (const auto* err = dynamic_cast<const com::Error*>(&e)) return err->hr();
  return com::E_FAIL;
}

// The other edition's library, when it is registered (its type library entry).
std::string OtherEditionRegistered() {
  for (const auto& t : com::Registry::TypeLibs())
    if (t.libid == editions::kTypeLibId && t.version != ThisEdition().typelib_version &&
        !SameLibrary(t.path, OwnPath()))
      return t.path;
  return {};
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
  } catch (const std::exception& err) {
    return component::Fail("registration", err);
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
    // The classes this edition's registration took over from the other edition
    // (the shared ProgIDs and CashVouch's CLSID) are given back to it, as its own
    // registration wrote them.
    if (const std::string other = component::OtherEditionRegistered(); !other.empty()) {
      void* h = dlopen(other.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (h == nullptr) throw com::Error(com::E_FAIL, "cannot load the other edition " + other + ": " + dlerror());
      auto reg = reinterpret_cast<com::DllRegisterServerFn>(dlsym(h, "DllRegisterServer"));
      const com::HRESULT hr = reg ? reg() : com::E_FAIL;
      dlclose(h);
      if (com::Failed(hr)) throw com::Error(hr, "cannot give the classes back to the other edition " + other);
    }
    return com::S_OK;
  } catch (const std::exception& err) {
    return component::Fail("unregistration", err);
  }
}

// Why the last DllRegisterServer or DllUnregisterServer of this library failed
// (what, the path and the reason); "" when none did. Owned by the library.
__attribute__((visibility("default"))) const char* TallyportRegistrationError() {
  return component::g_last_error.c_str();
}

}  // extern "C"
