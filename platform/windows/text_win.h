// Wide text helpers shared by the Windows platform files.
#pragma once

#include <string>
#include <string_view>

namespace platform::win {

std::wstring WideFromUtf8(std::string_view utf8);
std::string Utf8FromWide(std::wstring_view wide);
// The full path of the module holding `address`; empty when the system cannot tell.
std::wstring ModulePathW(const void* address);

}  // namespace platform::win
