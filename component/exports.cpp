// The in-process server's exports. TALLYPORT_EDITION_COMPAT (the build switch)
// selects which edition this library is; everything else is shared. Registration
// is the platform's: register_posix.cpp or register_win.cpp.
#include <cstdlib>
#include <cstring>
#include <string>

#include "component/objects.h"

#ifndef TALLYPORT_EDITION_COMPAT
#error "build with TALLYPORT_EDITION_COMPAT=0 or 1"
#endif

namespace component {

const editions::Edition& ThisEdition() {
  return TALLYPORT_EDITION_COMPAT ? editions::CompatEdition() : editions::CurrentEdition();
}

}  // namespace component

extern "C" {

__attribute__((visibility("default"))) com::HRESULT DllGetClassObject(com::REFCLSID clsid,
                                                                      com::REFIID riid, void** ppv) {
  return component::GetClassObject(clsid, riid, ppv);
}

__attribute__((visibility("default"))) com::HRESULT DllCanUnloadNow() {
  return component::CanUnloadNow() ? com::S_OK : com::S_FALSE;
}

// The type library as IDL text, for `tallyport typelib`; the caller frees it with free().
__attribute__((visibility("default"))) char* TallyportTypeLibText() {
  std::string t = component::TypeLibraryText(component::ThisEdition());
  char* out = static_cast<char*>(std::malloc(t.size() + 1));
  if (out) std::memcpy(out, t.c_str(), t.size() + 1);
  return out;
}

}  // extern "C"
