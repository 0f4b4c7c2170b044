/*
 * Encodes and decodes the maintenance channel's messages. Each Encode call has NewAction build a
 * fresh Data element, kept in DataNode, with an Action child carrying the ID attribute. It then
 * adds one child per value and serializes the element into Text through GetEnvelopeText. Because
 * each call replaces DataNode, the object only ever holds the latest message's element.
 * DecodeAction is static: it reads the ID attribute and the known value children of a received
 * Data element into a new TDBManagerInterface. Absent or empty values keep the object's defaults.
 */
#include "dbmanager/XMLDBManager_72.h"

#include <stdexcept>

#include "platform/text/IntegerText.h"

TXMLDBManager::TXMLDBManager() {
  SetSource(1200);
  SetDestination(1000);
}

TXMLDBManager::~TXMLDBManager() = default;

IXMLNode TXMLDBManager::NewAction(int32_t id) {
  // A new Data element per message, so values from an earlier encode never carry over.
  DataNode = CreateElement("Data");
  IXMLNode action = ChildNode(DataNode, "Action");
  // The action number goes in an ID attribute of Action, not in a child element; DecodeAction
  // reads it back the same way.
  SetNodeAttribute(action, "ID", id);
  return action;
}

void TXMLDBManager::EncodeTimerStatus(const TDBManagerInterface& Rec, std::string& Text) {
  IXMLNode action = NewAction(ActTimerStatus);
  SetNodeText(ChildNode(action, "Application"), Rec.GetApplication());
  SetNodeText(ChildNode(action, "RecordCount"), Rec.GetRecordCount());
  SetNodeText(ChildNode(action, "Time"), Rec.GetTime());
  GetEnvelopeText(DataNode, Text);
}

void TXMLDBManager::EncodeTimerPeriod(const TDBManagerInterface& Rec, std::string& Text) {
  IXMLNode action = NewAction(ActPeriodMessage);
  SetNodeText(ChildNode(action, "Application"), Rec.GetApplication());
  SetNodeText(ChildNode(action, "Time"), Rec.GetTime());
  GetEnvelopeText(DataNode, Text);
}

void TXMLDBManager::EncodeProcedureResult(const TDBManagerInterface& Rec, std::string& Text) {
  IXMLNode action = NewAction(ActProcedureResult);
  SetNodeText(ChildNode(action, "Application"), Rec.GetApplication());
  SetNodeText(ChildNode(action, "Status"), Rec.GetStatus());
  SetNodeText(ChildNode(action, "Elapsed"), Rec.GetElapsed());
  SetNodeText(ChildNode(action, "Error"), Rec.GetError());
  SetNodeText(ChildNode(action, "Code"), Rec.GetCode());
  SetNodeText(ChildNode(action, "MSG"), Rec.GetMSG());
  GetEnvelopeText(DataNode, Text);
}

namespace {

// The value's text when the element exists and holds non-empty text.
bool ValueText(IXMLNode action, const char* name, std::string& text) {
  IXMLNode node = FindChildNode(action, name);
  if (!node) return false;
  // An element that is present but has empty text counts as absent, so the caller skips the
  // setter.
  text = NodeText(node);
  return !text.empty();
}

// The ID attribute converts by the standard rule; the values may also stand
// between XML white space, as a client that indents its XML writes them.
int32_t ToInt(const std::string& text, const char* name,
              bool (*convert)(const std::string&, int32_t&) = TryPaddedValueToInt) {
  int32_t v = 0;
  // With the default padded converter, text such as " 42 " converts to 42, while "4x" raises "'4x'
  // is not a valid integer value for Time".
  if (!convert(text, v))
    throw std::runtime_error("'" + text + "' is not a valid integer value for " + name);
  return v;
}

}  // namespace

std::unique_ptr<TDBManagerInterface> TXMLDBManager::DecodeAction(IXMLNode Data) {
  if (!Data) throw std::runtime_error("The received text is no readable message");
  auto v = std::make_unique<TDBManagerInterface>();
  // A missing Action counts as an empty one: no ID and no values.
  IXMLNode action = FindChildNode(Data, "Action");
  if (!action) return v;

  std::string text;
  // The ID goes by the standard conversion rather than the padded one used for the values below.
  if (GetNodeAttribute(action, "ID", text)) v->SetActionID(ToInt(text, "ID", TryStandardStrToInt));
  if (ValueText(action, "Application", text)) v->SetApplication(ToInt(text, "Application"));
  if (ValueText(action, "Time", text)) v->SetTime(ToInt(text, "Time"));
  if (ValueText(action, "Status", text)) v->SetStatus(ToInt(text, "Status"));
  if (ValueText(action, "Elapsed", text)) v->SetElapsed(ToInt(text, "Elapsed"));
  // Error and MSG are kept as text and never converted.
  if (ValueText(action, "Error", text)) v->SetError(text);
  if (ValueText(action, "Code", text)) v->SetCode(ToInt(text, "Code"));
  if (ValueText(action, "MSG", text)) v->SetMSG(text);
  if (ValueText(action, "RecordCount", text)) v->SetRecordCount(ToInt(text, "RecordCount"));
  return v;
}
