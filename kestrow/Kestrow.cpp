// libKestrow.so: the settings library of the suite as the services call it.

#include "kestrow/Kestrow.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kestrow/KestrowConfig.h"
#include "kestrow/KestrowCrypto.h"

namespace {

constexpr std::size_t RecordSize = 1812;
constexpr std::size_t LogFolderOffset = 1024;
constexpr std::size_t MaxText = 255;

// The longest prefix of at most max bytes that does not split a UTF-8
// character.
std::size_t CutLength(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t end = max;
  std::size_t back = 0;
  while (end > 0 && back < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) return max;
  return end;
}

// Writes text as a length-prefixed text into a buffer of capacity+1 bytes.
int32_t WriteText(unsigned char* buffer, int32_t capacity, const std::string& text, bool ok) {
  if (buffer == nullptr) return 0;
  std::size_t cap = capacity < 0 ? 0 : static_cast<std::size_t>(capacity);
  if (cap > MaxText) cap = MaxText;
  const std::size_t n = CutLength(text, cap);
  buffer[0] = static_cast<unsigned char>(n);
  if (n > 0) std::memcpy(buffer + 1, text.data(), n);
  return ok ? 1 : 0;
}

bool LoadKey(const kestrow::Config& cfg, kestrow::Key& key) {
  std::string error;
  return kestrow::ReadKeyFile(cfg.KeyFile, key, error);
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Replaces every "ENC:<base64>" that stands at the start of the text or right
// after '=' or '/' (blanks allowed between) by its decrypted value. False when
// one does not decrypt.
bool DecryptInline(const kestrow::Config& cfg, const std::string& in, std::string& out) {
  out.clear();
  bool haveKey = false;
  kestrow::Key key{};
  std::size_t pos = 0;
  bool ok = true;
  while (true) {
    const std::size_t at = in.find("ENC:", pos);
    if (at == std::string::npos) break;
    std::size_t before = at;
    while (before > 0 && (in[before - 1] == ' ' || in[before - 1] == '\t')) --before;
    const bool marked = before == 0 || in[before - 1] == '=' || in[before - 1] == '/';
    if (!marked) {
      out.append(in, pos, at + 4 - pos);
      pos = at + 4;
      continue;
    }
    std::size_t end = at + 4;
    // Base64 may hold '/', the separator of the Oracle form, but never '@'
    // or ';', which end the value.
    while (end < in.size() && IsBase64Char(in[end])) ++end;
    if (!haveKey) {
      haveKey = LoadKey(cfg, key);
      if (!haveKey) {
        ok = false;
        break;
      }
    }
    std::string plain;
    if (!kestrow::DecryptValue(key, in.substr(at + 4, end - at - 4), plain)) {
      ok = false;
      break;
    }
    out.append(in, pos, at - pos);
    out += plain;
    std::fill(plain.begin(), plain.end(), '\0');
    pos = end;
  }
  key.fill(0);
  if (!ok) {
    std::fill(out.begin(), out.end(), '\0');
    out.clear();
    return false;
  }
  out.append(in, pos, std::string::npos);
  return true;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t _LoadSetting(void* settings) {
  if (settings == nullptr) return 0;
  auto* record = static_cast<unsigned char*>(settings);
  std::memset(record, 0, RecordSize);
  kestrow::Config cfg;
  const bool ok = kestrow::LoadConfig(cfg);
  WriteText(record + LogFolderOffset, static_cast<int32_t>(MaxText), cfg.LogFolder, ok);
  return ok ? 1 : 0;
}

__attribute__((visibility("default"))) int32_t _LoadIdioma(unsigned char* buffer, int32_t capacity) {
  kestrow::Config cfg;
  const bool ok = kestrow::LoadConfig(cfg);
  return WriteText(buffer, capacity, cfg.Language, ok);
}

__attribute__((visibility("default"))) int32_t _LoadEngine(unsigned char* buffer, int32_t capacity) {
  kestrow::Config cfg;
  const bool ok = kestrow::LoadConfig(cfg);
  return WriteText(buffer, capacity, cfg.Engine, ok);
}

__attribute__((visibility("default"))) int32_t _LoadDirectConnection(unsigned char* buffer,
                                                                      int32_t capacity) {
  kestrow::Config cfg;
  if (!kestrow::LoadConfig(cfg)) return WriteText(buffer, capacity, std::string(), false);
  std::string connection;
  const bool ok = DecryptInline(cfg, cfg.Connection, connection);
  const int32_t r = WriteText(buffer, capacity, connection, ok);
  std::fill(connection.begin(), connection.end(), '\0');
  return r;
}

__attribute__((visibility("default"))) int32_t _GetWindowsDirectoryT(unsigned char* buffer,
                                                                     int32_t capacity) {
  kestrow::Config cfg;
  const bool ok = kestrow::LoadConfig(cfg);
  return WriteText(buffer, capacity, cfg.SettingsFolder, ok);
}

__attribute__((visibility("default"))) int32_t _DecryptDB(const unsigned char* input, unsigned char* output,
                                                          int32_t capacity) {
  if (output == nullptr) return 0;
  if (input == nullptr) return WriteText(output, capacity, std::string(), false);
  const std::string encoded(reinterpret_cast<const char*>(input + 1), input[0]);
  kestrow::Config cfg;
  kestrow::Key key{};
  std::string plain;
  const bool ok = kestrow::LoadConfig(cfg) && LoadKey(cfg, key) && kestrow::DecryptValue(key, encoded, plain);
  key.fill(0);
  const int32_t r = WriteText(output, capacity, ok ? plain : std::string(), ok);
  std::fill(plain.begin(), plain.end(), '\0');
  return r;
}

}
