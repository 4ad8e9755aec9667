// The terminal session id, from the class registered in our own registry or from the
// stand-in installed beside the code (Linux: the Windows build asks the system's COM).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "com/error.h"
#include "com/registry.h"
#include "db/conventions.h"

namespace {

using namespace db;

TEST(SessionId, FromTheRegisteredClassOrTheStandInBeside) {
  auto dir = std::filesystem::temp_directory_path() / ("tp-sid-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("TALLYPORT_REGISTRY", (dir / "registry").c_str(), 1);
  // Not registered: the stand-in installed beside the code answers all the same,
  // so that runs of different sessions never share one staging table.
  EXPECT_EQ(GetTerminalSessionId(), std::to_string(getsid(0)));
  void* lib = dlopen(TERMMISC_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  ASSERT_EQ(reinterpret_cast<com::DllRegisterServerFn>(dlsym(lib, "DllRegisterServer"))(), com::S_OK);
  EXPECT_EQ(GetTerminalSessionId(), std::to_string(getsid(0)));
  // A registration that points at a missing library falls back to the stand-in.
  com::Registry::RegisterClass({com::GuidFromString("{7C1A0E55-2B4D-4F1A-9E3C-0D5B6A7F8E21}"),
                                "TermMisc.Terminal", (dir / "gone.so").string(), "Apartment", {}});
  EXPECT_EQ(GetTerminalSessionId(), std::to_string(getsid(0)));
  std::filesystem::remove_all(dir);
  unsetenv("TALLYPORT_REGISTRY");
}

}  // namespace
