/*
 * Reads setting 2108 through the catalogue reader and compares it with this computer.
 * ReadDesignatedHost copies the setvalue and AUX columns of the first row. HostRefusal requires
 * the kind to be a whole number, trims the value and gets this host's name or address from
 * HostIdentity; on a mismatch it builds the refusal text, quoting the untrimmed value.
 */
#include "dbmanager/DesignatedHost.h"

#include <cstdint>

#include "dbmanager/HostAddress.h"
#include "dbmanager/UCatalogueSumary_72.h"
#include "platform/db/DbTypes.h"
#include "platform/text/IntegerText.h"

namespace {

const int32_t HostSettingId = 2108;

// Blanks and control characters removed at both ends.
std::string TrimText(const std::string& s) {
  // Any byte at or below a space counts as blank. The unsigned comparison keeps bytes of 128 and
  // above. An all-blank string comes back empty.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

}  // namespace

TDesignatedHost ReadDesignatedHost() {
  TDesignatedHost host;
  std::unique_ptr<TDataSet> ds = CatalogueSumary()->GetSetting(HostSettingId);
  if (ds->RecordCount() > 0) {
    ds->First();
    host.Value = ds->FieldByName("setvalue").AsString();
    host.Kind = ds->FieldByName("AUX").AsString();
    host.Found = true;
  }
  return host;
}

std::string HostIdentity(const std::string& Kind) {
  const std::string name = OwnHostName();
  if (Kind == "0") return TrimText(name);
  return OwnHostAddress(name);
}

std::string HostRefusal(const std::string& Value, const std::string& Kind) {
  // A blank kind (also a missing setting) does not convert and refuses.
  int32_t kind = 0;
  if (!TryStandardStrToInt(Kind, kind)) throw EConvertError(NotAnIntegerText(Kind));
  const std::string value = TrimText(Value);
  if (value.empty()) return "";
  const std::string identity = HostIdentity(Kind);
  if (identity.empty()) return "";
  // Only kinds 0 and 1 can refuse. Any other whole number, such as 2, passes, as does a host whose
  // address cannot be found.
  if (kind == 0 && TrimText(identity) != value) return "Serve Name  " + Value + " ... No Authorization..!";
  if (kind == 1 && TrimText(identity) != value) return " IP Name  " + Value + " ... No Authorization..!";
  return "";
}
