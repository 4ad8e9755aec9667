// TermMisc.Terminal in HKEY_CLASSES_ROOT through the system.
#include "platform/windows/com_server.h"
#include "termmisc/terminal.h"

namespace {

// Does nothing when called; its address is passed to both registration calls below.
void Anchor() {}

// One served class: the class id formatted as text, with the ProgID given in both remaining
// fields.
std::vector<platform::win::ServedClass> OwnClasses() {
  return {{com::FormatGuid(termmisc::kTerminalClsid), termmisc::kTerminalProgId,
           termmisc::kTerminalProgId}};
}

}  // namespace

extern "C" {

// Registering and unregistering pass the same anchor and the same class list.
com::HRESULT DllRegisterServer() {
  return platform::win::RegisterServer(reinterpret_cast<const void*>(&Anchor), OwnClasses(), nullptr);
}

com::HRESULT DllUnregisterServer() {
  return platform::win::UnregisterServer(reinterpret_cast<const void*>(&Anchor), OwnClasses(), nullptr);
}

}  // extern "C"
