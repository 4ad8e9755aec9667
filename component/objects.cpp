// The two creatable classes as COM objects: vtables in the documented slot order,
// late binding through the type description, apartment threading (an object answers
// only on the thread that created it), reference counting and the class factories.
// Every call, by slot or by dispatch id, ends in one invoker per class that
// converts the arguments and calls the extraction logic.
#include "component/objects.h"

#include <atomic>
#include <exception>
#include <initializer_list>
#include <thread>

#include "cashvouch/cashvouch.h"
#include "com/error.h"
#include "db/ado.h"
#include "summary/summary.h"

namespace component {

// Counts each live ObjectBase instance and each outstanding class factory reference; CanUnloadNow
// reports true only when this and the lock count are both zero.
std::atomic<long> g_live_objects{0};
// Raised and lowered by ClassFactory::LockServer; a lock keeps the library loaded even with no
// objects alive.
std::atomic<long> g_server_locks{0};

namespace {

using com::HRESULT;
using com::Variant;
using com::VARIANT;

// Recordset arguments arrive as the recordset's IDispatch; anything else is the
// wrong type.
db::Recordset& RecordsetOf(const Variant& v) { return *db::Recordset::FromDispatch(v.ToDispatch()); }

// Wraps UTF-8 text in a text Variant; used for string results and for by-reference texts stored
// back into the argument vector.
Variant Text(const std::string& s) { return Variant::Text(s); }

// Runs `f` and maps an exception to an HRESULT. With `ei` (a late-bound call) any
// error is DISP_E_EXCEPTION carrying the description; without it (a vtable call)
// the error's own HRESULT. Nothing escapes across the interface boundary.
template <class F>
HRESULT Guard(com::EXCEPINFO* ei, F&& f) {
  // A late-bound call gets the description in EXCEPINFO behind DISP_E_EXCEPTION; a vtable call
  // gets the error's own HRESULT.
  auto fail = [ei](const com::Error& e) {
    if (ei == nullptr) return e.hr();
    com::FillExcepInfo(ei, e);
    return com::DISP_E_EXCEPTION;
  };
  try {
    f();
    return com::S_OK;
  } catch (const com::Error& e) {
    return fail(e);
  } catch (const std::bad_alloc&) {
    // Caught before std::exception, which bad_alloc derives from, so running out of memory stays
    // E_OUTOFMEMORY instead of becoming an E_FAIL with a description.
    return com::E_OUTOFMEMORY;
  } catch (const std::exception& e) {
    // Any other standard exception becomes an E_FAIL com::Error with its what() text and
    // "Tallyport" as the source, then takes the same path as a com::Error.
    return fail(com::Error(com::E_FAIL, e.what(), "Tallyport"));
  } catch (...) {
    // An unknown exception carries no description, so EXCEPINFO is left untouched.
    return com::E_UNEXPECTED;
  }
}

// Brings an argument to its declared type, as automation does before a typed
// call; throws "Type mismatch" (or the conversion's own error) when it cannot.
Variant Coerce(const Variant& v, PType t) {
  // Each typed case converts through the Variant accessor and rebuilds a Variant of exactly that
  // type, so the text "12" for an I2 parameter arrives as the integer 12.
  switch (t) {
    case PType::Text: return Variant::Text(v.ToText());
    case PType::I2: return Variant::I2(v.ToI2());
    case PType::Bool: return Variant::Bool(v.ToBool());
    case PType::Currency: return Variant::Cy(v.ToCurrency());
    case PType::Date: return Variant::Date(v.ToDate());
    // RecordsetOf runs only so that a non-dispatch argument throws here; the original Variant is
    // passed on unchanged.
    case PType::Recordset: RecordsetOf(v); return v;
    case PType::Variant:
    case PType::None: return v;
  }
  // Reached only for a PType value outside the listed cases; the argument then passes through as
  // given.
  return v;
}

// Calls slot `slot` of _CashVouch; by-reference arguments are updated in `a`.
Variant InvokeCashVouch(cashvouch::CashVouch& o, CashVouchSlot slot, std::vector<Variant>& a) {
  using S = CashVouchSlot;
  // Indexes into `a` without bounds checks; Invoke first makes the argument count equal the
  // method's declared parameter count, and each vtable wrapper builds exactly the arguments its
  // slot reads.
  switch (slot) {
    // a[8] is the message argument; Extract copies it back to the caller after this returns, and
    // the count comes back as a 16-bit integer.
    case S::ExtractData: return Variant::I2(o.ExtractData(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]));
    // Methods with no result return an Empty Variant, which Invoke never copies into the caller's
    // result.
    case S::SetFiscalDate: o.SetFiscalDate(); return {};
    case S::SetDept: o.SetDept(); return {};
    case S::SetCus: o.SetCus(); return {};
    case S::SetSup: o.SetSup(); return {};
    case S::SetPerson: o.SetPerson(); return {};
    case S::SetItem: o.SetItem(); return {};
    case S::SetJe: o.SetJe(); return {};
    case S::GetFx: return Text(o.GetFx(a[0].ToText()));
    case S::GetCodeFx: return Variant::Bool(o.GetCodeFx(a[0].ToText()));
    case S::CopyData: o.CopyData(); return {};
  }
  // A slot value outside the enum lands here, and Guard turns it into DISP_E_MEMBERNOTFOUND.
  throw com::Error(com::DISP_E_MEMBERNOTFOUND, "Member not found.");
}

// Same dispatch pattern as InvokeCashVouch; each case converts its arguments with the Variant
// accessors before calling the logic.
Variant InvokeSummary(summary::Summary& o, SummarySlot slot, std::vector<Variant>& a) {
  using S = SummarySlot;
  switch (slot) {
    case S::ExtractData: return Variant::I2(o.ExtractData(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]));
    case S::CreatEipTable: o.CreatEipTable(a[0].ToText(), a[1].ToI2()); return {};
    // The method receives a local string it may change; the text is then stored back into a[0] so
    // Invoke's WriteBack or the vtable Replace can return it.
    case S::AddStartAcc: {
      std::string s = a[0].ToText();
      o.AddStartAcc(s);
      a[0] = Text(s);
      return {};
    }
    case S::GetFiscalDate: return Text(o.GetFiscalDate(a[0].ToText()));
    case S::GetCodeDc: return Variant::Bool(o.GetCodeDc(a[0].ToText()));
    case S::GetCodeQc: o.GetCodeQc(a[0].ToText()); return {};
    // RecordsetOf throws a type mismatch when the argument is not an IDispatch.
    case S::UpdateOneCode: o.UpdateOneCode(RecordsetOf(a[0]), a[1].ToDate()); return {};
    case S::UpdateLjLd: o.UpdateLjLd(RecordsetOf(a[0]), a[1].ToText()); return {};
    // Same write-back as AddStartAcc, but on the second argument, a[1].
    case S::AddLjLd: {
      std::string day = a[1].ToText();
      o.AddLjLd(RecordsetOf(a[0]), day);
      a[1] = Text(day);
      return {};
    }
    case S::AddOneAcc: o.AddOneAcc(a[0].ToDate()); return {};
    // GetCexchId and GetCexchIdFromCode take the Variant as it arrived, with no conversion here.
    case S::GetCexchId: return Text(o.GetCexchId(a[0]));
    case S::nTOz: return Variant::Cy(o.nTOz(a[0]));
    case S::GetAccountDay: return Text(o.GetAccountDay(a[0].ToText(), a[1].ToText()));
    case S::GetCodeDcValue: return Variant::Cy(o.GetCodeDcValue(a[0].ToText(), RecordsetOf(a[1]), a[2].ToText()));
    case S::GetCexchIdFromCode: return Text(o.GetCexchIdFromCode(a[0]));
    case S::GetAccountBeginPeriod: return Variant::I2(o.GetAccountBeginPeriod());
  }
  throw com::Error(com::DISP_E_MEMBERNOTFOUND, "Member not found.");
}

// On failure the HRESULT that VariantCopy returned is kept; "Type mismatch" is only the
// description text.
void Copy(VARIANT* dst, const Variant& value) {
  com::HRESULT hr = com::VariantCopy(dst, &value.raw());
  if (com::Failed(hr)) throw com::Error(hr, "Type mismatch");
}

// Writes an updated by-reference argument back into the caller's variant.
void WriteBack(VARIANT& dst, const Variant& value) {
  // Only three by-reference shapes are written back: VARIANT, BSTR and 16-bit integer. Any other
  // shape, or a null target pointer, leaves the caller's value untouched.
  if (dst.vt == (com::VT_BYREF | com::VT_VARIANT) && dst.pvarVal != nullptr) {
    Copy(dst.pvarVal, value);
  } else if (dst.vt == (com::VT_BYREF | com::VT_BSTR) && dst.pbstrVal != nullptr) {
    // The new string is built before the old one is freed, so a throwing conversion leaves the
    // caller's string intact; Null is written as an empty text.
    com::BSTR fresh = com::BstrFromUtf8(value.IsNull() ? "" : value.ToText());
    com::SysFreeString(*dst.pbstrVal);
    *dst.pbstrVal = fresh;
  } else if (dst.vt == (com::VT_BYREF | com::VT_I2) && dst.piVal != nullptr) {
    *dst.piVal = value.ToI2();
  }
}

}  // namespace

// ---------------------------------------------------------------- shared object

template <class Iface, class Logic, class Slot>
class ObjectBase : public Iface {
 public:
  using InvokeFn = Variant (*)(Logic&, Slot, std::vector<Variant>&);

  // Each object adds one to the live count here and removes it in the destructor, whatever its
  // reference count did.
  ObjectBase(const InterfaceDesc& desc, InvokeFn fn) : desc_(desc), invoke_(fn) { ++g_live_objects; }
  virtual ~ObjectBase() { --g_live_objects; }

  // Every accepted interface id returns the same pointer: IUnknown, IDispatch, the current
  // interface id and each earlier id listed in the descriptor.
  HRESULT QueryInterface(com::REFIID riid, void** ppv) override {
    if (ppv == nullptr) return com::E_POINTER;
    *ppv = nullptr;
    if (!OnOwnThread()) return com::RPC_E_WRONG_THREAD;
    bool ok = riid == com::IID_IUnknown || riid == com::IID_IDispatch || riid == desc_.iid;
    for (const auto& e : desc_.earlier_iids) ok = ok || riid == e;
    if (!ok) return com::E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<Iface*>(this);
    return com::S_OK;
  }
  com::ULONG AddRef() override { return ++refs_; }
  // The return value is held in a local, so nothing reads a member after `delete this`.
  com::ULONG Release() override {
    com::ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // Reports no type information, which matches GetTypeInfo answering E_NOTIMPL.
  HRESULT GetTypeInfoCount(uint32_t* n) override {
    if (n == nullptr) return com::E_POINTER;
    *n = 0;
    return com::S_OK;
  }
  HRESULT GetTypeInfo(uint32_t, com::LCID, com::ITypeInfo**) override { return com::E_NOTIMPL; }
  // Only names[0] is looked up. With count 2 and a known method, ids[0] gets its id, ids[1] gets
  // DISPID_UNKNOWN, and the call returns DISP_E_UNKNOWNNAME. With count 0 it returns S_OK.
  HRESULT GetIDsOfNames(com::REFIID, com::OLECHAR** names, uint32_t count, com::LCID,
                        com::DISPID* ids) override {
    if (names == nullptr || ids == nullptr) return com::E_POINTER;
    if (!OnOwnThread()) return com::RPC_E_WRONG_THREAD;
    HRESULT hr = com::S_OK;
    for (uint32_t i = 0; i < count; ++i) {
      // Only method names are known; parameter names are not offered.
      int slot = i == 0 ? SlotOfName(desc_, com::Utf8FromUtf16(names[0])) : -1;
      ids[i] = slot < 0 ? com::DISPID_UNKNOWN : desc_.methods[slot].id;
      if (slot < 0) hr = com::DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  HRESULT Invoke(com::DISPID id, com::REFIID, com::LCID, uint16_t flags, com::DISPPARAMS* params,
                 VARIANT* result, com::EXCEPINFO* ei, uint32_t* arg_err) override {
    if (!OnOwnThread()) return com::RPC_E_WRONG_THREAD;
    int slot = SlotOfDispId(desc_, id);
    // Property get and put flags alone are refused; the DISPATCH_METHOD bit must be set.
    if (slot < 0 || !(flags & com::DISPATCH_METHOD)) return com::DISP_E_MEMBERNOTFOUND;
    const MethodDesc& m = desc_.methods[slot];
    uint32_t n = params ? params->cArgs : 0;
    if (params && params->cNamedArgs != 0) return com::DISP_E_PARAMNOTFOUND;
    // There are no optional parameters, so the count must match exactly.
    if (n != m.params.size()) return com::DISP_E_BADPARAMCOUNT;
    if (n > 0 && params->rgvarg == nullptr) return com::E_INVALIDARG;
    // Arguments arrive last first. A typed parameter that cannot take its argument
    // is a type mismatch of the call, reported with the argument's position.
    Args args;
    for (uint32_t i = 0; i < n; ++i) {
      // For n = 3, i = 0 gives pos 2: the first declared parameter is the last entry of rgvarg.
      uint32_t pos = n - 1 - i;
      // Guard runs without EXCEPINFO so the conversion's HRESULT can be tested; every failure
      // other than out-of-memory is reported as DISP_E_TYPEMISMATCH, with arg_err set to the
      // rgvarg index.
      HRESULT hr = Guard(nullptr, [&] {
        args.push_back(Coerce(Variant::FromRaw(params->rgvarg[pos]), m.params[i].type));
      });
      if (hr == com::E_OUTOFMEMORY) return hr;
      if (com::Failed(hr)) {
        if (arg_err) *arg_err = pos;
        return com::DISP_E_TYPEMISMATCH;
      }
    }
    Variant ret;
    // The call, the write-backs and the result store all share one Guard, so a failed write-back
    // is reported through EXCEPINFO as DISP_E_EXCEPTION.
    return Guard(ei, [&] {
      ret = invoke_(logic_, static_cast<Slot>(slot), args);
      for (uint32_t i = 0; i < n; ++i)
        if (!m.params[i].by_value) WriteBack(params->rgvarg[n - 1 - i], args[i]);
      if (result != nullptr) {
        // The result is cleared first, and a method declared with no result leaves it that way;
        // Detach passes ownership of the value to the caller.
        com::VariantClear(result);
        if (m.result != PType::None) *result = ret.Detach();
      }
    });
  }

 protected:
  using Args = std::vector<Variant>;

  // thread_ is fixed when the object is built, so only the creating thread passes this check.
  bool OnOwnThread() const { return std::this_thread::get_id() == thread_; }

  // A vtable call through the same invoker as Invoke: `build` makes the arguments,
  // `finish` stores the result and by-reference values. Errors become HRESULTs.
  template <class Build, class Finish>
  HRESULT Call(Slot slot, Build&& build, Finish&& finish) {
    if (!OnOwnThread()) return com::RPC_E_WRONG_THREAD;
    return Guard(nullptr, [&] {
      // build runs inside Guard, so a conversion that throws while reading the caller's pointers
      // still becomes an HRESULT.
      Args a = build();
      Variant r = invoke_(logic_, slot, a);
      finish(a, r);
    });
  }
  // Run drops the result; Plain calls with no arguments; Get chooses an Out overload from the type
  // of `out`.
  template <class Build>
  HRESULT Run(Slot slot, Build&& build) {
    return Call(slot, build, [](Args&, Variant&) {});
  }
  HRESULT Plain(Slot slot) {
    return Run(slot, [] { return Args{}; });
  }
  template <class Build, class T>
  HRESULT Get(Slot slot, Build&& build, T* out) {
    return Call(slot, build, [out](Args&, Variant& r) { Out(out, r); });
  }

  // VARIANT_BOOL is a 16-bit integer too, so a boolean result has its own helper.
  template <class Build>
  HRESULT GetBool(Slot slot, Build&& build, com::VARIANT_BOOL* out) {
    // Maps ToBool onto VARIANT_TRUE or VARIANT_FALSE, not onto 1.
    return Call(slot, build, [out](Args&, Variant& r) {
      if (out) *out = r.ToBool() ? com::VARIANT_TRUE : com::VARIANT_FALSE;
    });
  }

  // ExtractData by slot: eight values, the by-reference message and the result.
  HRESULT Extract(std::initializer_list<const VARIANT*> in, VARIANT* msg, VARIANT* ret) {
    // The message pointer is required because it is written back; the result pointer may be null.
    if (msg == nullptr) return com::E_POINTER;
    return Call(
        Slot::ExtractData,
        [&] {
          Args a;
          // The eight by-value arguments go into a[0] to a[7] in order, then the message as a[8],
          // matching the indexes the invokers read.
          for (const VARIANT* v : in) a.push_back(Variant::FromRaw(*v));
          a.push_back(Variant::FromRaw(*msg));
          return a;
        },
        [&](Args& a, Variant& r) {
          // Written only after the logic returns, so the caller sees the message as the method
          // left it.
          Copy(msg, a[8]);
          if (ret) *ret = r.Detach();
        });
  }

  // A null pointer and a null BSTR are treated the same, since both hand nullptr to Utf8FromBstr.
  static Variant Str(com::BSTR* p) { return Variant::Text(com::Utf8FromBstr(p ? *p : nullptr)); }
  static Variant Rs(com::IDispatch** p) { return Variant::Dispatch(p ? *p : nullptr); }
  // A missing VARIANT pointer becomes Empty.
  static Variant Var(VARIANT* p) { return p ? Variant::FromRaw(*p) : Variant(); }
  // Typed results of vtable calls; a null pointer means the caller wants none.
  static void Out(com::BSTR* p, const Variant& v) {
    // Allocates a new string that the caller owns.
    if (p) *p = com::BstrFromUtf8(v.ToText());
  }
  static void Out(com::CY* p, const Variant& v) {
    // ticks use the same ten-thousandths scale as the CY int64 field, so the value is stored
    // unchanged.
    if (p) p->int64 = v.ToCurrency().ticks;
  }
  static void Out(int16_t* p, const Variant& v) {
    if (p) *p = v.ToI2();
  }
  // A by-reference text the method may have changed.
  static void Replace(com::BSTR* p, const Variant& v) {
    if (p == nullptr) return;
    com::BSTR fresh = com::BstrFromUtf8(v.ToText());
    com::SysFreeString(*p);
    *p = fresh;
  }

  // Default-constructed with the object, so each COM object owns its own extraction state.
  Logic logic_;

 private:
  // Held by reference, so the descriptor it is given must outlive the object.
  const InterfaceDesc& desc_;
  InvokeFn invoke_;
  // Starts at 1: the creator owns the first reference, which CreateInstance gives up after
  // QueryInterface.
  std::atomic<com::ULONG> refs_{1};
  std::thread::id thread_ = std::this_thread::get_id();
};

// ---------------------------------------------------------------- CashVouch

class CashVouchObject final : public ObjectBase<ICashVouch, cashvouch::CashVouch, CashVouchSlot> {
  using S = CashVouchSlot;

 public:
  // InvokeCashVouch already has the exact InvokeFn signature, so it is passed directly.
  CashVouchObject() : ObjectBase(CashVouchInterface(), &InvokeCashVouch) {}

  // The by-value VARIANTs are read only while Extract runs, so taking their addresses is enough.
  HRESULT ExtractData(VARIANT a1, VARIANT a2, VARIANT a3, VARIANT a4, VARIANT a5, VARIANT a6,
                      VARIANT a7, VARIANT a8, VARIANT* msg, VARIANT* ret) override {
    return Extract({&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8}, msg, ret);
  }
  HRESULT SetFiscalDate() override { return Plain(S::SetFiscalDate); }
  HRESULT SetDept() override { return Plain(S::SetDept); }
  HRESULT SetCus() override { return Plain(S::SetCus); }
  HRESULT SetSup() override { return Plain(S::SetSup); }
  HRESULT SetPerson() override { return Plain(S::SetPerson); }
  HRESULT SetItem() override { return Plain(S::SetItem); }
  HRESULT SetJe() override { return Plain(S::SetJe); }
  // The id is read as text and the result goes to ret through the BSTR Out overload.
  HRESULT GetFx(com::BSTR* id, com::BSTR* ret) override {
    return Get(S::GetFx, [&] { return Args{Str(id)}; }, ret);
  }
  HRESULT GetCodeFx(com::BSTR* code, com::VARIANT_BOOL* ret) override {
    return GetBool(S::GetCodeFx, [&] { return Args{Str(code)}; }, ret);
  }
  HRESULT CopyData() override { return Plain(S::CopyData); }
};

// ---------------------------------------------------------------- Summary

class SummaryLogic : public summary::Summary {
 public:
  // Gives ObjectBase a default-constructible Logic while Summary still receives this library's
  // edition.
  SummaryLogic() : Summary(ThisEdition()) {}
};

class SummaryObject final : public ObjectBase<ISummary, SummaryLogic, SummarySlot> {
  using S = SummarySlot;

 public:
  // Invoke_ adapts InvokeSummary, which takes summary::Summary&, to the SummaryLogic& that
  // InvokeFn expects.
  SummaryObject() : ObjectBase(SummaryInterface(ThisEdition()), &Invoke_) {}

  HRESULT ExtractData(VARIANT a1, VARIANT a2, VARIANT a3, VARIANT a4, VARIANT a5, VARIANT a6,
                      VARIANT a7, VARIANT a8, VARIANT* msg, VARIANT* ret) override {
    return Extract({&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8}, msg, ret);
  }
  HRESULT CreatEipTable(com::BSTR* name, int16_t* type) override {
    // A missing type pointer is passed as 0.
    return Run(S::CreatEipTable, [&] { return Args{Str(name), Variant::I2(type ? *type : 0)}; });
  }
  HRESULT AddStartAcc(com::BSTR* start) override {
    return Call(S::AddStartAcc, [&] { return Args{Str(start)}; }, [&](Args& a, Variant&) { Replace(start, a[0]); });
  }
  HRESULT GetFiscalDate(com::BSTR* d, com::BSTR* ret) override {
    return Get(S::GetFiscalDate, [&] { return Args{Str(d)}; }, ret);
  }
  HRESULT GetCodeDc(com::BSTR* code, com::VARIANT_BOOL* ret) override {
    return GetBool(S::GetCodeDc, [&] { return Args{Str(code)}; }, ret);
  }
  HRESULT GetCodeQc(com::BSTR* sql) override {
    return Run(S::GetCodeQc, [&] { return Args{Str(sql)}; });
  }
  HRESULT UpdateOneCode(com::IDispatch** rs, com::DATE* d) override {
    // A missing date pointer becomes date 0.
    return Run(S::UpdateOneCode, [&] { return Args{Rs(rs), Variant::Date(d ? *d : 0)}; });
  }
  HRESULT UpdateLjLd(com::IDispatch** rs, com::BSTR* day) override {
    return Run(S::UpdateLjLd, [&] { return Args{Rs(rs), Str(day)}; });
  }
  HRESULT AddLjLd(com::IDispatch** rs, com::BSTR* day) override {
    return Call(S::AddLjLd, [&] { return Args{Rs(rs), Str(day)}; },
                [&](Args& a, Variant&) { Replace(day, a[1]); });
  }
  HRESULT AddOneAcc(com::DATE* d) override {
    return Run(S::AddOneAcc, [&] { return Args{Variant::Date(d ? *d : 0)}; });
  }
  HRESULT GetCexchId(VARIANT* name, com::BSTR* ret) override {
    return Get(S::GetCexchId, [&] { return Args{Var(name)}; }, ret);
  }
  HRESULT nTOz(VARIANT* v, com::CY* ret) override {
    return Get(S::nTOz, [&] { return Args{Var(v)}; }, ret);
  }
  HRESULT GetAccountDay(com::BSTR* period, com::BSTR* se, com::BSTR* ret) override {
    return Get(S::GetAccountDay, [&] { return Args{Str(period), Str(se)}; }, ret);
  }
  HRESULT GetCodeDcValue(com::BSTR* code, com::IDispatch** rs, com::BSTR* m, com::CY* ret) override {
    return Get(S::GetCodeDcValue, [&] { return Args{Str(code), Rs(rs), Str(m)}; }, ret);
  }
  HRESULT GetCexchIdFromCode(VARIANT* code, com::BSTR* ret) override {
    return Get(S::GetCexchIdFromCode, [&] { return Args{Var(code)}; }, ret);
  }
  HRESULT GetAccountBeginPeriod(int16_t* ret) override {
    // Not on the compatibility edition's interface: a caller that reaches past its
    // last slot finds no member.
    if (ThisEdition().compat) return com::DISP_E_MEMBERNOTFOUND;
    return Get(S::GetAccountBeginPeriod, [] { return Args{}; }, ret);
  }

 private:
  // Forwards to InvokeSummary; SummaryLogic& converts implicitly to its base.
  static Variant Invoke_(SummaryLogic& o, S slot, Args& a) { return InvokeSummary(o, slot, a); }
};

// ---------------------------------------------------------------- factory

namespace {

// summary_ chooses which class CreateInstance builds: Summary when true, CashVouch otherwise.
class ClassFactory final : public com::IClassFactory {
 public:
  explicit ClassFactory(bool summary) : summary_(summary) {}
  HRESULT QueryInterface(com::REFIID riid, void** ppv) override {
    if (ppv == nullptr) return com::E_POINTER;
    *ppv = nullptr;
    if (riid != com::IID_IUnknown && riid != com::IID_IClassFactory) return com::E_NOINTERFACE;
    AddRef();
    *ppv = this;
    return com::S_OK;
  }
  com::ULONG AddRef() override {
    // Every factory reference counts toward the live count, so a held factory keeps CanUnloadNow
    // false.
    ++g_live_objects;
    return ++refs_;
  }
  com::ULONG Release() override {
    com::ULONG n = --refs_;
    --g_live_objects;
    if (n == 0) delete this;
    return n;
  }
  HRESULT CreateInstance(com::IUnknown* outer, com::REFIID riid, void** ppv) override {
    if (ppv == nullptr) return com::E_POINTER;
    *ppv = nullptr;
    // Aggregation is not supported.
    if (outer != nullptr) return com::CLASS_E_NOAGGREGATION;
    com::IUnknown* obj = nullptr;
    try {
      if (summary_) obj = new SummaryObject();
      else obj = new CashVouchObject();
    } catch (const std::bad_alloc&) {
      return com::E_OUTOFMEMORY;
    }
    // The new object starts at one reference and QueryInterface adds another on success. Release
    // then drops the creation reference, so a refused interface deletes the object.
    HRESULT hr = obj->QueryInterface(riid, ppv);
    obj->Release();
    return hr;
  }
  HRESULT LockServer(int32_t lock) override {
    // Unbalanced unlocks are not checked; the count can go below zero.
    if (lock) ++g_server_locks;
    else --g_server_locks;
    return com::S_OK;
  }

 private:
  bool summary_;
  std::atomic<com::ULONG> refs_{0};
};

}  // namespace

HRESULT GetClassObject(com::REFCLSID clsid, com::REFIID riid, void** ppv) {
  if (ppv == nullptr) return com::E_POINTER;
  *ppv = nullptr;
  bool summary;
  // The CashVouch class id is fixed, while the Summary class id comes from this library's edition.
  if (clsid == editions::kCashVouchClsid) summary = false;
  else if (clsid == ThisEdition().summary_clsid) summary = true;
  else return com::CLASS_E_CLASSNOTAVAILABLE;
  auto* f = new ClassFactory(summary);
  // The factory starts at zero references; AddRef then Release around QueryInterface leaves the
  // caller holding the only reference, or deletes the factory when the interface is refused.
  f->AddRef();
  HRESULT hr = f->QueryInterface(riid, ppv);
  f->Release();
  return hr;
}

// Reads the two counters separately, so the answer is a snapshot of each.
bool CanUnloadNow() { return g_live_objects.load() == 0 && g_server_locks.load() == 0; }

}  // namespace component
