#include "foundation/XMLQuorinMsg_72.h"

#include <cctype>
#include <cstring>
#include <sstream>

#include "foundation/WellFormedXml.h"
#include "platform/text/CodePage.h"
#include "platform/text/IntegerText.h"

namespace {

const char* const NotSingleText = "Element does not contain a single text node";

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, std::size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

// Valid UTF-8 with every character that XML 1.0 forbids (C0 controls other
// than tab, LF and CR; U+FFFE, U+FFFF) replaced by U+FFFD: written as a
// reference such a character would make the whole message unreadable to a
// conforming reader. Values carry them from database errors, SMTP answers and
// mail rows.
std::string XmlCharacters(const std::string& text) {
  const std::string utf8 = SanitizeCodePage(text);
  static const char Replacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += Replacement;
    } else if (c == 0xEF && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0xBF &&
               (static_cast<unsigned char>(utf8[i + 2]) & 0xFE) == 0xBE) {
      out += Replacement;
      i += 2;
    } else {
      out += utf8[i];
    }
  }
  return out;
}

} // namespace

IXMLNode ChildNode(IXMLNode parent, const std::string& name) {
  if (!parent) throw EXMLDocError("No node to look up \"" + name + "\" in");
  for (IXMLNode c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && name == c.name()) return c;
  }
  IXMLNode created = parent.append_child(pugi::node_element);
  if (!created || !created.set_name(name.c_str())) throw EXMLDocError("Cannot create element \"" + name + "\"");
  return created;
}

IXMLNode FindChildNode(IXMLNode parent, const std::string& name) {
  for (IXMLNode c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && name == c.name()) return c;
  }
  return IXMLNode();
}

std::string NodeText(IXMLNode node) {
  if (!node) throw EXMLDocError("No node to read text from");
  IXMLNode first = node.first_child();
  if (!first) return std::string();
  if (!first.next_sibling() && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata))
    return first.value();
  throw EXMLDocError(NotSingleText);
}

void SetNodeText(IXMLNode node, const std::string& text) {
  if (!node) throw EXMLDocError("No node to set text on");
  while (IXMLNode c = node.first_child()) node.remove_child(c);
  if (text.empty()) return;
  IXMLNode t = node.append_child(pugi::node_pcdata);
  if (!t || !t.set_value(XmlCharacters(text).c_str())) throw EXMLDocError("Cannot set element text");
}

void SetNodeText(IXMLNode node, int32_t value) { SetNodeText(node, std::to_string(value)); }

void SetNodeAttribute(IXMLNode node, const std::string& name, const std::string& value) {
  if (!node) throw EXMLDocError("No node to set attribute \"" + name + "\" on");
  pugi::xml_attribute a = node.attribute(name.c_str());
  if (!a) a = node.append_attribute(name.c_str());
  if (!a || !a.set_value(XmlCharacters(value).c_str()))
    throw EXMLDocError("Cannot set attribute \"" + name + "\"");
}

void SetNodeAttribute(IXMLNode node, const std::string& name, int32_t value) {
  SetNodeAttribute(node, name, std::to_string(value));
}

bool GetNodeAttribute(IXMLNode node, const std::string& name, std::string& value) {
  value.clear();
  if (!node) return false;
  const pugi::xml_attribute a = node.attribute(name.c_str());
  if (!a) return false;
  value = a.value();
  return true;
}

TXMLQuorinMsg::TXMLQuorinMsg() = default;
TXMLQuorinMsg::~TXMLQuorinMsg() = default;

IXMLNode TXMLQuorinMsg::CreateElement(const std::string& name) {
  // The document may hold several unplaced elements at its top; only the
  // Message element is ever serialised.
  IXMLNode e = XMLDocument.append_child(pugi::node_element);
  if (!e || name.empty() || !e.set_name(name.c_str())) {
    if (e) XMLDocument.remove_child(e);
    throw EXMLDocError("Cannot create element \"" + name + "\"");
  }
  return e;
}

IXMLNode TXMLQuorinMsg::BuildEnvelope() {
  IXMLNode message = CreateElement("Message");
  IXMLNode header = message.append_child("Header");
  if (!header) throw EXMLDocError("Cannot create element \"Header\"");
  SetNodeText(ChildNode(header, "Source"), Source);
  SetNodeText(ChildNode(header, "Destination"), Destination);
  return message;
}

IXMLNode TXMLQuorinMsg::WrapData(IXMLNode data) {
  IXMLNode message = BuildEnvelope();
  if (!data) throw EXMLDocError("No Data element to wrap");
  IXMLNode moved = message.append_move(data);
  if (!moved) throw EXMLDocError("The Data element does not belong to this document");
  return message;
}

void TXMLQuorinMsg::GetEnvelopeText(IXMLNode data, std::string& text) {
  IXMLNode message = WrapData(data);
  StringWriter w;
  message.print(w, "", pugi::format_raw, pugi::encoding_utf8);
  // A reader turns a CR in text (alone or before LF) into LF: written as a
  // character reference it reads back as itself. Raw output has no line
  // breaks of its own, and attribute values already carry theirs escaped, so
  // every CR here stands in a value.
  text.clear();
  text.reserve(w.out.size());
  for (const char c : w.out) {
    if (c == '\r') text += "&#13;";
    else text += c;
  }
}

std::string TXMLQuorinMsg::GetEnvelopeText(IXMLNode data) {
  std::string text;
  GetEnvelopeText(data, text);
  return text;
}

IXMLNode TXMLQuorinMsg::ReadEnvelope(IXMLNode root) {
  IXMLNode data = ChildNode(root, "Data");
  IXMLNode header = ChildNode(root, "Header");
  const std::string source = NodeText(ChildNode(header, "Source"));
  if (!source.empty()) {
    int32_t v = 0;
    if (!TryPaddedValueToInt(source, v)) throw EXMLDocError(NotAnIntegerText(source));
    Source = v;
  }
  const std::string destination = NodeText(ChildNode(header, "Destination"));
  if (!destination.empty()) {
    int32_t v = 0;
    if (!TryPaddedValueToInt(destination, v)) throw EXMLDocError(NotAnIntegerText(destination));
    Destination = v;
  }
  return data;
}

IXMLNode TXMLQuorinMsg::Parse(const std::u16string& text) noexcept {
  if (text.find(u'\0') != std::u16string::npos) return IXMLNode();
  try {
    return Parse(WideToCodePage(text));
  } catch (...) {
    return IXMLNode();
  }
}

IXMLNode TXMLQuorinMsg::Parse(const std::string& text) noexcept {
  try {
    if (text.empty() || text.find('\0') != std::string::npos) return IXMLNode();
    const std::string source = SanitizeCodePage(text);
    XMLDocument.reset();
    if (!IsWellFormedXml(source)) return IXMLNode();
    // The checks below stand on their own as well: a document type is parsed
    // only to be refused, text outside the root is kept to be refused too.
    // Comments and processing instructions are kept so that a value element
    // holding one beside its text is no single text.
    const unsigned options = pugi::parse_default | pugi::parse_doctype | pugi::parse_fragment |
                             pugi::parse_comments | pugi::parse_pi;
    const pugi::xml_parse_result r =
        XMLDocument.load_buffer(source.data(), source.size(), options, pugi::encoding_utf8);
    if (!r) {
      XMLDocument.reset();
      return IXMLNode();
    }
    IXMLNode root;
    for (IXMLNode c = XMLDocument.first_child(); c; c = c.next_sibling()) {
      switch (c.type()) {
        case pugi::node_element:
          if (root) {
            XMLDocument.reset();
            return IXMLNode();
          }
          root = c;
          break;
        case pugi::node_comment:
        case pugi::node_pi:
        case pugi::node_declaration:
          break;
        default:  // doctype, text or CDATA outside the root
          XMLDocument.reset();
          return IXMLNode();
      }
    }
    if (!root) return IXMLNode();
    return ReadEnvelope(root);
  } catch (...) {
    return IXMLNode();
  }
}
