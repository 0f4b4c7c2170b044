/*
 * Replaces each marked ENC: value in the connection string with its plain text, using the key file
 * the settings name. DecryptConnection scans left to right, copies unmarked text verbatim and
 * hands each base64 run to DecryptWithKeyFile, which reads the key anew for each value and zeroes
 * it afterwards.
 */
#include "kestrow/KestrowConnection.h"


#include "kestrow/KestrowCrypto.h"

namespace kestrow {

namespace {

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

} // namespace

bool DecryptWithKeyFile(const std::string& keyFile, const std::string& encoded, std::string& plain,
                        std::string& why) {
  Key key{};
  const bool ok = ReadKeyFile(keyFile, key, why) && DecryptValue(key, encoded, plain, why);
  key.fill(0);
  return ok;
}

bool DecryptConnection(const Config& config, std::string& out, std::string& error,
                       std::vector<std::string>* plainValues) {
  const std::string& in = config.Connection;
  out.clear();
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = in.find("ENC:", pos);
    if (at == std::string::npos) break;
    std::size_t before = at;
    while (before > 0 && (in[before - 1] == ' ' || in[before - 1] == '\t')) --before;
    // Example: in "Password = ENC:..." the blanks are stepped over back to '=', so the value is
    // decrypted; in "xENC:" it is not, and the four characters are copied as text.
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
    std::string plain, why;
    if (!DecryptWithKeyFile(config.KeyFile, in.substr(at + 4, end - at - 4), plain, why)) {
      // Nothing partly decrypted stays in out when a value fails.
      Wipe(out);
      error = "cannot decrypt the password of the connection (" + config.Path + ":" +
              std::to_string(config.ConnectionLine) + ") with the key " + config.KeyFile + ": " + why;
      return false;
    }
    out.append(in, pos, at - pos);
    out += plain;
    if (plainValues != nullptr) plainValues->push_back(plain);
    Wipe(plain);
    pos = end;
  }
  out.append(in, pos, std::string::npos);
  return true;
}

} // namespace kestrow
