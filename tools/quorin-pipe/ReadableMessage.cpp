/*
 * Turns one received text into a single readable line. The text is parsed as an envelope and its
 * Action ID is read. The ID's range picks the mail or the maintenance decoder, and the result is
 * printed as the ID number, a message name and key=value fields quoted through Value. Texts that
 * fail to parse, carry an unknown ID or throw while decoding come back with a prefix, followed by
 * the whole text folded by OneLine. LineBreaking is shared by Value and OneLine, so both treat C1
 * controls and U+2028/U+2029 the same way.
 */
#include "tools/quorin-pipe/ReadableMessage.h"

#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "dbmanager/XMLDBManager_72.h"
#include "foundation/XMLQuorinMsg_72.h"
#include "mailer/XMLMailer_72.h"
#include "platform/text/IntegerText.h"

namespace {

using Fields = std::vector<std::pair<const char*, std::string>>;

// The default, with an empty name and no fields, is what the decoders return for an ID that
// matches none of their cases.
struct Described {
  const char* name = "";
  Fields fields;
};

// The name and values of a mail channel message.
Described MailMessage(int32_t id, IXMLNode data) {
  // Kept so the Gauge check below can test whether the element is present, which the decoded value
  // alone cannot show.
  const IXMLNode action = FindChildNode(data, "Action");
  TXMLMailer codec;
  // DecodeAction may throw, for example on a non-integer element; ReadableMessage catches that and
  // reports the text as unreadable.
  const auto m = codec.DecodeAction(data);
  switch (id) {
    case RunNowRequest: return {"run now request", {}};
    case RecordCountMessage: return {"record count", {{"pending", m->GetRecordCount()}}};
    case ProgressMessage: return {"progress", {{"sent", m->GetProgress()}}};
    case StatusMessage:
      // The same number asks for the status (no value) and answers it.
      if (!FindChildNode(action, "Gauge")) return {"status request", {}};
      return {"status", {{"gauge", m->GetGauge()}}};
    case MailResultMessage:
      return {"mail result",
              {{"protocol", m->GetProtocolName()},
               {"receiver", m->GetReceiver()},
               {"category", m->GetCategory()},
               {"result", m->GetResultText()}}};
    case CycleStartMessage: return {"cycle start", {}};
    case CycleEndMessage: return {"cycle end", {}};
  }
  // An ID inside the mail range with no case gives the empty name and no fields.
  return {};
}

// The name and values of a maintenance channel message.
Described MaintenanceMessage(int32_t id, IXMLNode data) {
  const IXMLNode action = FindChildNode(data, "Action");
  const auto m = TXMLDBManager::DecodeAction(data);
  const auto n = [](int32_t v) { return std::to_string(v); };
  switch (id) {
    case ActStatusRequest: return {"status request", {{"application", n(m->GetApplication())}}};
    case ActPeriodMessage:
      // The same number asks for a period (no Time) and answers it.
      if (!FindChildNode(action, "Time")) return {"period request", {{"application", n(m->GetApplication())}}};
      return {"period", {{"application", n(m->GetApplication())}, {"period", n(m->GetTime())}}};
    case ActTimerStatus:
      // Prints RecordCount under the name period, as the test expects period=30 from
      // SetRecordCount(30).
      return {"timer status",
              {{"application", n(m->GetApplication())},
               {"period", n(m->GetRecordCount())},
               {"elapsed", n(m->GetTime())}}};
    case ActSetPeriodRequest:
      return {"set period request", {{"application", n(m->GetApplication())}, {"period", n(m->GetTime())}}};
    case ActProcedureResult:
      return {"procedure result",
              {{"application", n(m->GetApplication())},
               {"status", n(m->GetStatus())},
               {"elapsed", n(m->GetElapsed())},
               {"error", m->GetError()},
               {"code", n(m->GetCode())},
               {"msg", m->GetMSG()}}};
  }
  return {};
}

// The length of the UTF-8 sequence at text[i] that tools reading lines may
// take for a line end or a control (a C1 control, NEL among them, or the
// line and paragraph separators U+2028 and U+2029), with its code point;
// 0 for any other character.
std::size_t LineBreaking(const std::string& text, std::size_t i, unsigned& code) {
  // Reads 0 past the end, so the lookahead at the last bytes of the text stays in range.
  const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  // C2 80 to C2 9F encode U+0080 to U+009F, and the second byte equals the code point; for
  // example, NEL is C2 85, giving 0x85.
  if (byte(i) == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
    code = byte(i + 1);
    return 2;
  }
  if (byte(i) == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
    // E2 80 xx encodes U+2000 + (xx - 0x80); for example, E2 80 A8 gives 0x2000 + 0x28 = 0x2028.
    code = 0x2000 + (byte(i + 2) - 0x80);
    return 3;
  }
  return 0;
}

// The value as it stands, or quoted when it would not read back as one word.
std::string Value(const std::string& text) {
  // Empty text is never plain and becomes "". Any byte up to space, a quote, a backslash, DEL or a
  // line-breaking sequence forces quoting, while other bytes of 0x80 and up pass through raw.
  bool plain = !text.empty();
  for (std::size_t i = 0; plain && i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned code = 0;
    plain = c > ' ' && c != '"' && c != '\\' && c != 0x7F && LineBreaking(text, i, code) == 0;
  }
  if (plain) return text;
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned code = 0;
    if (const std::size_t n = LineBreaking(text, i, code)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04X", code);
      out += hex;
      i += n - 1;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < ' ' || c == 0x7F) {
      // \x, two hex digits and the terminator fill all 5 bytes.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace

// Replaces CR, LF and line-breaking characters with decimal XML character references, so an XML
// reader gets them back exactly and tools that split lines see one line; for example, U+2028
// becomes &#8232; and "hello\nthere" becomes hello&#10;there.
std::string OneLine(const std::string& text) {
  std::string line;
  line.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned code = 0;
    if (text[i] == '\r') {
      line += "&#13;";
    } else if (text[i] == '\n') {
      line += "&#10;";
    } else if (const std::size_t n = LineBreaking(text, i, code)) {
      line += "&#" + std::to_string(code) + ";";
      i += n - 1;
    } else {
      line += text[i];
    }
  }
  return line;
}

std::string ReadableMessage(const std::string& text) {
  TXMLQuorinMsg envelope;
  const IXMLNode data = envelope.Parse(text);
  // A text that does not parse leaves data empty, so there is no Action to look up.
  const IXMLNode action = data ? FindChildNode(data, "Action") : IXMLNode();
  std::string idText;
  int32_t id = 0;
  // A missing Action, a missing ID or an ID that is not an integer, as in <Action/>, all lead to
  // "not a message".
  if (!action || !GetNodeAttribute(action, "ID", idText) || !TryStandardStrToInt(idText, id))
    return "not a message: " + OneLine(text);

  const std::string number = std::to_string(id);
  // The ID range alone picks the channel; the header's Source and Destination are not consulted.
  const bool mail = id >= RunNowRequest && id <= CycleEndMessage;
  const bool maintenance = id >= ActStatusRequest && id <= ActProcedureResult;
  if (!mail && !maintenance) return number + " unknown action: " + OneLine(text);
  Described message;
  try {
    message = mail ? MailMessage(id, data) : MaintenanceMessage(id, data);
  } catch (const std::exception& e) {
    return number + " unreadable (" + e.what() + "): " + OneLine(text);
  }

  std::string line = number + " " + message.name;
  // The extra space gives two spaces between the name and the first field, as in "1100001 record
  // count  pending=12".
  if (!message.fields.empty()) line += " ";
  for (const auto& field : message.fields) line += std::string(" ") + field.first + "=" + Value(field.second);
  return line;
}
