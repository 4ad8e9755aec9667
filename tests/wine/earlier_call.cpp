// Calls ExtractData through one interface id of a registered class, as an early
// host compiled against that interface would reach it: CoCreateInstance, then
// QueryInterface for the id, then the dispatch of that pointer.
//   earlier_call.exe <progid> <{iid}> <8 arguments> <sErrorMsg>
// Prints "result <n> message <sErrorMsg after the call, UTF-8>"; exits 0 when the call was
// made, 1 when the class or the interface is not there.
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 12) {
    std::fprintf(stderr, "usage: earlier_call <progid> <iid> <8 arguments> <sErrorMsg>\n");
    return 64;
  }
  CoInitialize(nullptr);
  CLSID clsid;
  IID iid;
  IUnknown* unk = nullptr;
  IDispatch* disp = nullptr;
  HRESULT hr = CLSIDFromProgID(argv[1], &clsid);
  if (SUCCEEDED(hr)) hr = IIDFromString(argv[2], &iid);
  if (SUCCEEDED(hr)) hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                           reinterpret_cast<void**>(&unk));
  if (SUCCEEDED(hr)) hr = unk->QueryInterface(iid, reinterpret_cast<void**>(&disp));
  if (FAILED(hr)) {
    std::printf("no interface: 0x%08lX\n", static_cast<unsigned long>(hr));
    return 1;
  }
  OLECHAR name[] = L"ExtractData";
  LPOLESTR names[] = {name};
  DISPID id;
  hr = disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  VARIANT args[9];
  VARIANT msg;
  VariantInit(&msg);
  msg.vt = VT_BSTR;
  msg.bstrVal = SysAllocString(argv[11]);
  for (int i = 0; i < 8; ++i) {  // reverse order, as IDispatch takes them
    VariantInit(&args[8 - i]);
    args[8 - i].vt = VT_BSTR;
    args[8 - i].bstrVal = SysAllocString(argv[3 + i]);
  }
  VariantInit(&args[0]);
  args[0].vt = VT_BYREF | VT_VARIANT;
  args[0].pvarVal = &msg;
  DISPPARAMS params{args, nullptr, 9, 0};
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO ei{};
  if (SUCCEEDED(hr))
    hr = disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, &ei, nullptr);
  VARIANT r4;
  VariantInit(&r4);
  if (SUCCEEDED(hr) && SUCCEEDED(VariantChangeType(&r4, &result, 0, VT_I4)) && msg.vt == VT_BSTR) {
    std::string text;
    int n = WideCharToMultiByte(CP_UTF8, 0, msg.bstrVal, static_cast<int>(SysStringLen(msg.bstrVal)),
                                nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, msg.bstrVal, static_cast<int>(SysStringLen(msg.bstrVal)), text.data(),
                        n, nullptr, nullptr);
    std::printf("result %ld message %s\n", static_cast<long>(r4.lVal), text.c_str());
  } else {
    std::printf("call failed: 0x%08lX\n", static_cast<unsigned long>(hr));
  }
  for (int i = 1; i < 9; ++i) VariantClear(&args[i]);
  VariantClear(&msg);
  VariantClear(&result);
  disp->Release();
  unk->Release();
  CoUninitialize();
  return FAILED(hr) ? 1 : 0;
}
