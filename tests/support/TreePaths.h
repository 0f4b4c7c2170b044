#pragma once
// The source and build folders a test works from: QUORIN_SOURCE_DIR and
// QUORIN_BINARY_DIR (ctest sets them), else the ones it was built from (a
// test program run alone).

#include <cstdlib>
#include <string>

inline std::string TreePath(const char* variable, const char* builtFrom) {
  const char* v = std::getenv(variable);
  return v && *v ? v : builtFrom;
}

inline std::string SourceTree() { return TreePath("QUORIN_SOURCE_DIR", QUORIN_SOURCE_DIR_DEFAULT); }
inline std::string BuildTree() { return TreePath("QUORIN_BINARY_DIR", QUORIN_BINARY_DIR_DEFAULT); }
