// The terminal session id, from TermMisc.Terminal or the stand-in beside this code.
#include "db/session_id.h"

#include "com/comptr.h"
#include "com/error.h"
#include "com/registry.h"
#include "com/variant.h"
#include "db/sqlite/files.h"
#include "platform/platform.h"

namespace db {

std::string GetTerminalSessionId() {
  try {
    // The stand-in's class, for the library beside this code.
    static const com::CLSID kTerminal = com::GuidFromString("{7C1A0E55-2B4D-4F1A-9E3C-0D5B6A7F8E21}");
    com::CLSID clsid;
    com::ComPtr<com::IDispatch> t;
    if (com::Failed(com::CLSIDFromProgID("TermMisc.Terminal", &clsid)) ||
        com::Failed(com::CoCreateInstance(clsid, nullptr, com::IID_IDispatch, t.PutVoid()))) {
      // Without a session id every run of the server would share one staging table.
      static const int kHere = 0;
      const std::string beside = db::sqlite::ModuleDirectory(&kHere) + "/" + platform::LibraryFileName("termmisc");
      if (com::Failed(com::CreateFromLibrary(beside, kTerminal, com::IID_IDispatch, t.PutVoid()))) return "";
    }
    com::DISPID id;
    if (com::Failed(com::GetDispId(t.get(), "GetSessionId", &id))) return "";
    com::VARIANT r;
    com::VariantInit(&r);
    com::HRESULT hr = com::InvokeMethod(t.get(), id, nullptr, 0, &r, nullptr);
    com::Variant v = com::Variant::FromRaw(r);
    com::VariantClear(&r);
    if (com::Failed(hr)) return "";
    return v.ToText();
  } catch (...) {
    return "";  // no session id is a valid answer: the run uses the bare table name
  }
}

}  // namespace db
