// The TermMisc.Terminal stand-in: an outside class whose GetSessionId answers the
// terminal session id of the calling process (the POSIX session id, getsid(0)).
// The extraction only creates it by ProgID and calls GetSessionId by name.
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <string>

#include "com/error.h"
#include "com/registry.h"

namespace {

// DllGetClassObject answers only for this class id, and DllRegisterServer records it under the
// ProgID.
const com::GUID kClsid = com::GuidFromString("{7C1A0E55-2B4D-4F1A-9E3C-0D5B6A7F8E21}");
// The only dispatch id GetIDsOfNames hands out and Invoke accepts.
constexpr com::DISPID kGetSessionId = 1;
// Counts live Terminal objects; DllCanUnloadNow reports S_OK only while this is zero.
std::atomic<long> g_live{0};

class Terminal final : public com::IDispatch {
 public:
  Terminal() { ++g_live; }
  ~Terminal() { --g_live; }
  com::HRESULT QueryInterface(com::REFIID riid, void** ppv) override {
    if (ppv == nullptr) return com::E_POINTER;
    *ppv = nullptr;
    // Only IUnknown and IDispatch are answered; any other interface returns E_NOINTERFACE with
    // *ppv left null.
    if (riid != com::IID_IUnknown && riid != com::IID_IDispatch) return com::E_NOINTERFACE;
    AddRef();
    *ppv = this;
    return com::S_OK;
  }
  com::ULONG AddRef() override { return ++refs_; }
  // The object deletes itself when the count reaches zero.
  com::ULONG Release() override {
    com::ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  com::HRESULT GetTypeInfoCount(uint32_t* n) override {
    if (n) *n = 0;
    return com::S_OK;
  }
  com::HRESULT GetTypeInfo(uint32_t, com::LCID, com::ITypeInfo**) override { return com::E_NOTIMPL; }
  com::HRESULT GetIDsOfNames(com::REFIID, com::OLECHAR** names, uint32_t count, com::LCID,
                             com::DISPID* ids) override {
    // Only names[0] is looked up; with count above 1 the other entries of ids are left untouched.
    if (names == nullptr || ids == nullptr || count == 0) return com::E_POINTER;
    // The match ignores case, so "getsessionid" also maps to kGetSessionId.
    bool known = strcasecmp(com::Utf8FromUtf16(names[0]).c_str(), "GetSessionId") == 0;
    ids[0] = known ? kGetSessionId : com::DISPID_UNKNOWN;
    return known ? com::S_OK : com::DISP_E_UNKNOWNNAME;
  }
  com::HRESULT Invoke(com::DISPID id, com::REFIID, com::LCID, uint16_t, com::DISPPARAMS* params,
                      com::VARIANT* result, com::EXCEPINFO*, uint32_t*) override {
    if (id != kGetSessionId) return com::DISP_E_MEMBERNOTFOUND;
    // A null params counts as no arguments; any argument at all is rejected.
    if (params != nullptr && params->cArgs != 0) return com::DISP_E_BADPARAMCOUNT;
    // Without a result slot the call still succeeds and simply returns nothing.
    if (result != nullptr) {
      // Clears whatever the caller's variant held before it is overwritten as a VT_I4.
      com::VariantClear(result);
      result->vt = com::VT_I4;
      result->lVal = static_cast<int32_t>(getsid(0));
    }
    return com::S_OK;
  }

 private:
  // Starts at 1, so whoever creates the object holds its first reference.
  std::atomic<com::ULONG> refs_{1};
};

class Factory final : public com::IClassFactory {
 public:
  com::HRESULT QueryInterface(com::REFIID riid, void** ppv) override {
    if (ppv == nullptr) return com::E_POINTER;
    *ppv = nullptr;
    if (riid != com::IID_IUnknown && riid != com::IID_IClassFactory) return com::E_NOINTERFACE;
    AddRef();
    *ppv = this;
    return com::S_OK;
  }
  // g_factory is a static object, so reference counts are constants and nothing is counted or
  // freed.
  com::ULONG AddRef() override { return 2; }  // a static object: never freed
  com::ULONG Release() override { return 1; }
  com::HRESULT CreateInstance(com::IUnknown* outer, com::REFIID riid, void** ppv) override {
    if (ppv == nullptr) return com::E_POINTER;
    *ppv = nullptr;
    // Aggregation is refused.
    if (outer != nullptr) return com::CLASS_E_NOAGGREGATION;
    // The new object starts at count 1. A successful QueryInterface raises it to 2, and the
    // Release below leaves 1 for the caller. A failed QueryInterface leaves it at 1, so the
    // Release deletes it.
    auto* t = new Terminal();
    com::HRESULT hr = t->QueryInterface(riid, ppv);
    t->Release();
    return hr;
  }
  // The lock count is ignored; unloading depends only on g_live.
  com::HRESULT LockServer(int32_t) override { return com::S_OK; }
};

Factory g_factory;
std::string g_last_error;

// Asks the dynamic loader which shared object contains this function and returns that file's path,
// or "" when it cannot tell.
std::string OwnPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnPath), &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) com::HRESULT DllGetClassObject(com::REFCLSID clsid,
                                                                      com::REFIID riid, void** ppv) {
  if (ppv == nullptr) return com::E_POINTER;
  *ppv = nullptr;
  if (clsid != kClsid) return com::CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, ppv);
}

__attribute__((visibility("default"))) com::HRESULT DllCanUnloadNow() {
  // Reports S_FALSE while any Terminal is still alive.
  return g_live.load() == 0 ? com::S_OK : com::S_FALSE;
}

__attribute__((visibility("default"))) com::HRESULT DllRegisterServer() {
  try {
    // Records the class id, the ProgID, this module's path and the "Apartment" threading model.
    com::Registry::RegisterClass({kClsid, "TermMisc.Terminal", OwnPath(), "Apartment", {}});
    return com::S_OK;
  } catch (const std::exception& e) {
    // Keeps the module path and the exception text for TallyportRegistrationError to return.
    g_last_error = "registration of " + OwnPath() + ": " + e.what();
    return com::E_FAIL;
  }
}

__attribute__((visibility("default"))) com::HRESULT DllUnregisterServer() {
  try {
    com::Registry::UnregisterClass(kClsid);
    return com::S_OK;
  } catch (const std::exception& e) {
    g_last_error = "unregistration of " + OwnPath() + ": " + e.what();
    return com::E_FAIL;
  }
}

// Why the last registration call failed; "" when none did.
__attribute__((visibility("default"))) const char* TallyportRegistrationError() { return g_last_error.c_str(); }

}  // extern "C"
