// Catching what a statement throws, for tests that check error texts.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

// The text of the E that `f` throws; "" when it throws nothing. Any other
// exception passes through and fails the test.
template <class E>
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

// The E that `f` throws; fails the test (and gives E("")) when it throws nothing.
template <class E>
E Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "nothing was thrown";
  return E("");
}

}  // namespace testsupport
