// TermMisc.Terminal in our own class registry (com/registry.h), for the Linux runtime.
#include <exception>
#include <string>

#include "com/registry.h"
#include "platform/platform.h"
#include "termmisc/terminal.h"

namespace {

std::string OwnPath() { return platform::ModulePathOf(reinterpret_cast<const void*>(&OwnPath)); }

// Why the last registration call failed, for the host to show.
std::string g_last_error;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) com::HRESULT DllRegisterServer() {
  try {
    com::Registry::RegisterClass(
        {termmisc::kTerminalClsid, termmisc::kTerminalProgId, OwnPath(), "Apartment", {}});
    return com::S_OK;
  } catch (const std::exception& e) {
    g_last_error = "registration of " + OwnPath() + ": " + e.what();
    return com::E_FAIL;
  }
}

__attribute__((visibility("default"))) com::HRESULT DllUnregisterServer() {
  try {
    com::Registry::UnregisterClass(termmisc::kTerminalClsid);
    return com::S_OK;
  } catch (const std::exception& e) {
    g_last_error = "unregistration of " + OwnPath() + ": " + e.what();
    return com::E_FAIL;
  }
}

// Why the last registration call failed; "" when none did.
__attribute__((visibility("default"))) const char* TallyportRegistrationError() { return g_last_error.c_str(); }

}  // extern "C"
