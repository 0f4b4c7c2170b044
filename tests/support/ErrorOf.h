#pragma once
// The message of the exception a call raises, for tests that check texts.

#include <exception>
#include <string>

// What f raises, or "(no exception)" when it returns.
template <typename F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}
