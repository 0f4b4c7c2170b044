// The connection-string splitting of both engines. The first byte chooses the
// engine. Whatever the string holds, the ODBC connection text built from it
// must carry exactly the attributes chosen, each with its own value: no part
// of the string may add or change an attribute.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "foundation/DBManagerClass.h"
#include "platform/db/Connection.h"

namespace {

// Reads an ODBC connection text the way the driver manager does: KEY=value
// pairs split at ";", a value in braces may hold anything, "}}" is a "}".
bool ReadOdbc(const std::string& s, std::vector<std::pair<std::string, std::string>>& out) {
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t eq = s.find('=', pos);
    if (eq == std::string::npos) return false;
    std::string key = s.substr(pos, eq - pos);
    std::string value;
    pos = eq + 1;
    if (pos < s.size() && s[pos] == '{') {
      ++pos;
      for (;;) {
        if (pos >= s.size()) return false;
        if (s[pos] == '}') {
          if (pos + 1 < s.size() && s[pos + 1] == '}') {
            value += '}';
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        value += s[pos++];
      }
      if (pos < s.size() && s[pos] != ';') return false;
    } else {
      const size_t semi = s.find(';', pos);
      value = s.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
      pos = semi == std::string::npos ? s.size() : semi;
    }
    out.emplace_back(std::move(key), std::move(value));
    if (pos < s.size()) ++pos;  // the ";"
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const engines[] = {"SQL", "ORACLE", "sql", ""};
  const std::string engine = engines[data[0] % 4];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  TDbEngine kind;
  TOdbcAttributes attributes;
  bool direct = false;
  bool connects = false;
  try {
    connects = TDBManager::DescribeConnection(text, engine, kind, attributes, direct);
  } catch (const std::exception&) {
    return 0;  // a short Oracle string is refused
  }
  if (!connects) return 0;

  std::vector<std::pair<std::string, std::string>> read;
  if (!ReadOdbc(attributes.ToConnectionString(), read)) std::abort();
  if (read != attributes.Items) std::abort();
  return 0;
}
