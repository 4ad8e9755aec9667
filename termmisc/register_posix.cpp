// TermMisc.Terminal in our own class registry (com/registry.h), for the Linux runtime.
#include <exception>
#include <string>

#include "com/registry.h"
#include "platform/platform.h"
#include "termmisc/terminal.h"

namespace {

std::string OwnPath() { return platform::ModulePathOf(reinterpret_cast<const void*>(&OwnPath)); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) com::HRESULT DllRegisterServer() {
  try {
    com::Registry::RegisterClass(
        {termmisc::kTerminalClsid, termmisc::kTerminalProgId, OwnPath(), "Apartment", {}});
    return com::S_OK;
  } catch (const std::exception&) {
    return com::E_FAIL;
  }
}

__attribute__((visibility("default"))) com::HRESULT DllUnregisterServer() {
  try {
    com::Registry::UnregisterClass(termmisc::kTerminalClsid);
    return com::S_OK;
  } catch (const std::exception&) {
    return com::E_FAIL;
  }
}

}  // extern "C"
