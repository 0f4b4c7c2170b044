// libKestrow.so: the settings library of the suite as the services call it.

#include "kestrow/Kestrow.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kestrow/KestrowConfig.h"
#include "kestrow/KestrowConnection.h"
#include "kestrow/KestrowCrypto.h"
#include "kestrow/KestrowReport.h"

namespace {

// The record is zeroed over all 1812 bytes. The log folder takes 1 + 255 bytes from offset 1024,
// ending at 1280, inside the record.
constexpr std::size_t RecordSize = 1812;
constexpr std::size_t LogFolderOffset = 1024;
// The largest length one prefix byte can hold.
constexpr std::size_t MaxText = 255;

// The longest prefix of at most max bytes that does not split a UTF-8
// character.
std::size_t CutLength(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t end = max;
  std::size_t back = 0;
  // text[max] is the first byte left out, and it exists because size > max. The loop steps back
  // over up to three continuation bytes (10xxxxxx) to that character's lead byte. For "aé" (61 C3
  // A9) with max 2, text[2] = A9 steps back to end 1, where C3 is a lead byte, so the cut is 1.
  while (end > 0 && back < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  // Still a continuation byte after three steps means the text is not valid UTF-8, so it is cut at
  // max.
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) return max;
  return end;
}

// Writes text as a length-prefixed text into a buffer of capacity+1 bytes.
int32_t WriteText(unsigned char* buffer, int32_t capacity, const std::string& text, bool ok) {
  if (buffer == nullptr) return 0;
  // A negative capacity counts as 0 and anything above 255 as 255. With capacity 0 only the length
  // byte 0 is written.
  std::size_t cap = capacity < 0 ? 0 : static_cast<std::size_t>(capacity);
  if (cap > MaxText) cap = MaxText;
  const std::size_t n = CutLength(text, cap);
  buffer[0] = static_cast<unsigned char>(n);
  if (n > 0) std::memcpy(buffer + 1, text.data(), n);
  // The result reflects only whether the settings were had, never whether the text was cut.
  return ok ? 1 : 0;
}

// The settings, or false after reporting why they cannot be had.
bool LoadReported(kestrow::Config& cfg) {
  std::string error;
  const std::string path = kestrow::ConfigPath();
  if (kestrow::LoadConfig(cfg, error)) {
    kestrow::ReportCleared(kestrow::Fault::Settings, "the settings " + path + " are readable again");
    return true;
  }
  kestrow::ReportFault(kestrow::Fault::Settings, "cannot read the settings " + path + ": " + error);
  return false;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t _LoadSetting(void* settings) {
  if (settings == nullptr) return 0;
  auto* record = static_cast<unsigned char*>(settings);
  // Zeroing leaves every field other than the log folder empty.
  std::memset(record, 0, RecordSize);
  kestrow::Config cfg;
  const bool ok = LoadReported(cfg);
  // Never an empty log folder: the log file would land in the working folder
  // or in /.
  WriteText(record + LogFolderOffset, static_cast<int32_t>(MaxText), ok ? cfg.LogFolder : kestrow::DefaultLogFolder,
            ok);
  return ok ? 1 : 0;
}

__attribute__((visibility("default"))) int32_t _LoadIdioma(unsigned char* buffer, int32_t capacity) {
  kestrow::Config cfg;
  const bool ok = LoadReported(cfg);
  // LoadConfig resets cfg to a default Config before it fails, so a failure answers that default's
  // text.
  return WriteText(buffer, capacity, cfg.Language, ok);
}

__attribute__((visibility("default"))) int32_t _LoadEngine(unsigned char* buffer, int32_t capacity) {
  kestrow::Config cfg;
  const bool ok = LoadReported(cfg);
  return WriteText(buffer, capacity, cfg.Engine, ok);
}

__attribute__((visibility("default"))) int32_t _LoadDirectConnection(unsigned char* buffer,
                                                                      int32_t capacity) {
  kestrow::Config cfg;
  // A settings failure is already reported by LoadReported, so no connection fault is raised for
  // it.
  if (!LoadReported(cfg)) return WriteText(buffer, capacity, std::string(), false);
  std::string connection, error;
  const bool ok = kestrow::DecryptConnection(cfg, connection, error);
  if (ok)
    kestrow::ReportCleared(kestrow::Fault::Connection, "the connection of the settings " + cfg.Path + " decrypts again");
  else
    kestrow::ReportFault(kestrow::Fault::Connection, error);
  const int32_t r = WriteText(buffer, capacity, connection, ok);
  // The plain connection is overwritten with NULs before the string is released.
  std::fill(connection.begin(), connection.end(), '\0');
  return r;
}

__attribute__((visibility("default"))) int32_t _GetWindowsDirectoryT(unsigned char* buffer,
                                                                     int32_t capacity) {
  kestrow::Config cfg;
  const bool ok = LoadReported(cfg);
  return WriteText(buffer, capacity, cfg.SettingsFolder, ok);
}

__attribute__((visibility("default"))) int32_t _DecryptDB(const unsigned char* input, unsigned char* output,
                                                          int32_t capacity) {
  if (output == nullptr) return 0;
  if (input == nullptr) return WriteText(output, capacity, std::string(), false);
  // The input is length-prefixed too: byte 0 holds n, bytes 1 to n the encoded text.
  const std::string encoded(reinterpret_cast<const char*>(input + 1), input[0]);
  kestrow::Config cfg;
  std::string plain, why;
  const bool loaded = LoadReported(cfg);
  const bool ok = loaded && kestrow::DecryptWithKeyFile(cfg.KeyFile, encoded, plain, why);
  // An empty value (an account without a password) is no fault.
  if (loaded && !ok && !encoded.empty())
    kestrow::ReportFault(kestrow::Fault::Decrypt,
                         "cannot decrypt a value given to _DecryptDB with the key " + cfg.KeyFile + ": " + why);
  else if (ok)
    kestrow::ReportCleared(kestrow::Fault::Decrypt, "values given to _DecryptDB decrypt again with the key " + cfg.KeyFile);
  // A value that does not decrypt gives the empty answer with result 0.
  const int32_t r = WriteText(output, capacity, ok ? plain : std::string(), ok);
  std::fill(plain.begin(), plain.end(), '\0');
  return r;
}

}
