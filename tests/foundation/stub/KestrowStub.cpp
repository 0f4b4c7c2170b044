// A stand-in libKestrow.so for the tests: it records every call it gets, one
// line each, in the file that KESTROW_STUB_LOG names, and answers fixed texts.
// Built in several copies; KESTROW_STUB_WITHOUT_<export> leaves that export
// out, as a library of another release might.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kestrow/Kestrow.h"

namespace {

// Opens, appends and closes the file on every call, so each line is on disk as soon as the call
// returns, even if the process is stopped afterwards. When KESTROW_STUB_LOG is unset or empty,
// nothing is recorded.
void Record(const std::string& line) {
  const char* path = std::getenv("KESTROW_STUB_LOG");
  if (path == nullptr || *path == '\0') return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

// Writes a length-prefixed text: the count byte first, then at most capacity bytes, so buffer must
// hold capacity + 1 bytes. For example, a 261-byte answer with capacity 255 is cut to 255 bytes.
void Answer(unsigned char* buffer, int32_t capacity, const std::string& text) {
  const std::size_t n = text.size() < static_cast<std::size_t>(capacity) ? text.size() : capacity;
  buffer[0] = static_cast<unsigned char>(n);
  std::memcpy(buffer + 1, text.data(), n);
}

// Every text export answers "stub" followed by its own name and reports success with 1.
int32_t TextExport(const char* name, unsigned char* buffer, int32_t capacity) {
  Record(std::string(name) + " capacity=" + std::to_string(capacity));
  Answer(buffer, capacity, std::string("stub") + name);
  return 1;
}

}  // namespace

extern "C" {

#ifndef KESTROW_STUB_WITHOUT_LoadSetting
int32_t _LoadSetting(void* settings) {
  Record("_LoadSetting");
  // The answer is written 1024 bytes into the settings block, in the same length-prefixed form
  // with capacity 255.
  Answer(static_cast<unsigned char*>(settings) + 1024, 255, "/stub/log");
  return 1;
}
#endif

#ifndef KESTROW_STUB_WITHOUT_LoadIdioma
int32_t _LoadIdioma(unsigned char* buffer, int32_t capacity) { return TextExport("_LoadIdioma", buffer, capacity); }
#endif

#ifndef KESTROW_STUB_WITHOUT_LoadEngine
int32_t _LoadEngine(unsigned char* buffer, int32_t capacity) { return TextExport("_LoadEngine", buffer, capacity); }
#endif

#ifndef KESTROW_STUB_WITHOUT_LoadDirectConnection
int32_t _LoadDirectConnection(unsigned char* buffer, int32_t capacity) {
  return TextExport("_LoadDirectConnection", buffer, capacity);
}
#endif

#ifndef KESTROW_STUB_WITHOUT_GetWindowsDirectoryT
int32_t _GetWindowsDirectoryT(unsigned char* buffer, int32_t capacity) {
  return TextExport("_GetWindowsDirectoryT", buffer, capacity);
}
#endif

#ifndef KESTROW_STUB_WITHOUT_DecryptDB
int32_t _DecryptDB(const unsigned char* input, unsigned char* output, int32_t capacity) {
  // The input is length-prefixed too: its first byte counts the text bytes that follow it.
  const std::string text(reinterpret_cast<const char*>(input + 1), input[0]);
  Record("_DecryptDB length=" + std::to_string(input[0]) + " text=" + text + " capacity=" + std::to_string(capacity));
  Answer(output, capacity, "plain:" + text);
  return 1;
}
#endif

}
