#pragma once
// Wrappers over the settings library (libKestrow.so). No other code calls the
// library directly.

#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrow/Kestrow.h"

// Capacity of every length-prefixed text buffer (plus its length byte).
constexpr int32_t KestrowTextCapacity = 255;

// The settings record that _LoadSetting fills in place: 1812 bytes, of which
// the services read only the log folder, a length-prefixed text at 1024.
// A new record is zero-filled, so its texts read as empty.
struct TSettingsRecord {
  unsigned char Reserved0[1024] = {};
  unsigned char LogFolder[256] = {};   // length byte, then the characters
  unsigned char Reserved1[532] = {};

  // The log folder as a string (the n characters after the length byte).
  std::string GetLogFolder() const;
};
static_assert(sizeof(TSettingsRecord) == 1812, "TSettingsRecord must be 1812 bytes");
static_assert(offsetof(TSettingsRecord, LogFolder) == 1024, "LogFolder must be at offset 1024");

// The n characters that follow the length byte n of a length-prefixed text.
std::string LengthPrefixedText(const unsigned char* buffer);

// Hands the record to the library, which fills it in place, and returns the
// library's result: 0 when it could not read its settings (it has said why).
int32_t LoadSetting(TSettingsRecord& Settings);
std::string LoadIdioma();
std::string LoadEngine();
std::string LoadDirectConnection();
// The same into Connection, returning the library's result: 0 when it has no
// connection to give (settings it cannot read, a password that does not
// decrypt; it has said why).
int32_t LoadDirectConnection(std::string& Connection);
std::string GetWindowsDirectoryT();
// Text is passed cut to its first 255 characters.
std::string DecryptDB(const std::string& Text);
