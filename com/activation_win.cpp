// Activation on Windows goes through the system's COM: the registry is HKCR, kept
// by DllRegisterServer, and the class lives in the caller's apartment.
#include "com/registry.h"
#include "platform/windows/com_server.h"

namespace com {

HRESULT CLSIDFromProgID(const std::string& progid, CLSID* out) {
  if (out == nullptr) return E_POINTER;
  if (!progid.empty() && progid.front() == '{') return ParseGuid(progid, out) ? S_OK : CO_E_CLASSSTRING;
  return platform::win::ClsidFromProgId(Utf16FromUtf8(progid), out);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  return platform::win::CreateInstance(&clsid, &riid, ppv);
}

HRESULT CreateFromLibrary(const std::string& library_path, REFCLSID clsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  return platform::win::CreateFromLibrary(library_path, &clsid, &riid, ppv);
}

void CoFreeUnusedLibraries() { platform::win::FreeUnusedLibraries(); }

}  // namespace com
