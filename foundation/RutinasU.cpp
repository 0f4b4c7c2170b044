/*
 * Wraps the settings library's exports in std::string calls: each text export fills a 256-byte
 * buffer whose first byte is the length, and LengthPrefixedText turns it into a string. LoadText
 * shares that pattern across the plain exports. The connection and decryption calls wipe their
 * buffers before returning.
 */
#include "foundation/RutinasU.h"

#include <cstring>

std::string TSettingsRecord::GetLogFolder() const { return LengthPrefixedText(LogFolder); }

std::string LengthPrefixedText(const unsigned char* buffer) {
  // Example: buffer bytes {3, 'a', 'b', 'c', ...} yield "abc". The length byte can say at most
  // 255, so the buffer must hold 256 bytes.
  return std::string(reinterpret_cast<const char*>(buffer + 1), buffer[0]);
}

int32_t LoadSetting(TSettingsRecord& Settings) { return _LoadSetting(&Settings); }

namespace {

// The buffer is deliberately not cleared: the library writes a length byte
// on every answer, and only the n characters after it are taken.
template <typename Export>
std::string LoadText(Export exportFn) {
  unsigned char buffer[KestrowTextCapacity + 1];
  // The library is told 255, and the extra byte of the 256-byte buffer holds the length.
  exportFn(buffer, KestrowTextCapacity);
  return LengthPrefixedText(buffer);
}

} // namespace

std::string LoadIdioma() { return LoadText(_LoadIdioma); }
std::string LoadEngine() { return LoadText(_LoadEngine); }
std::string LoadDirectConnection() { return LoadText(_LoadDirectConnection); }

int32_t LoadDirectConnection(std::string& Connection) {
  unsigned char buffer[KestrowTextCapacity + 1];
  const int32_t result = _LoadDirectConnection(buffer, KestrowTextCapacity);
  Connection = LengthPrefixedText(buffer);
  // The buffer held the connection text, password included, so its stack copy is wiped before
  // returning.
  explicit_bzero(buffer, sizeof buffer);
  return result;
}
std::string GetWindowsDirectoryT() { return LoadText(_GetWindowsDirectoryT); }

std::string DecryptDB(const std::string& Text) {
  unsigned char input[KestrowTextCapacity + 1];
  // Example: a 300-character Text is cut to 255, which is the most a single length byte can state.
  const std::size_t n = Text.size() < static_cast<std::size_t>(KestrowTextCapacity)
                            ? Text.size()
                            : static_cast<std::size_t>(KestrowTextCapacity);
  input[0] = static_cast<unsigned char>(n);
  if (n > 0) std::memcpy(input + 1, Text.data(), n);
  unsigned char output[KestrowTextCapacity + 1];
  _DecryptDB(input, output, KestrowTextCapacity);
  const std::string result = LengthPrefixedText(output);
  // The decrypted text is wiped from the stack copy; only the returned string keeps it.
  explicit_bzero(output, sizeof output);
  return result;
}
