/*
 * Encodes the mail channel's outgoing messages and decodes the ones it receives. Each Encode
 * method calls NewAction, which replaces DataNode with a new Data element holding one Action
 * carrying the message's ID. It then adds named value children through AddValue and takes the
 * envelope text of DataNode from the base class. DecodeAction goes the other way: it reads
 * Action's ID and value children into a new value object.
 */
#include "mailer/XMLMailer_72.h"

#include <stdexcept>

#include "platform/text/IntegerText.h"

TXMLMailer::TXMLMailer() {
  SetSource(1100);
  SetDestination(1000);
}

TXMLMailer::~TXMLMailer() = default;

IXMLNode TXMLMailer::NewAction(int32_t id) {
  // DataNode lets go of the previous message's Data element before the new one is made, so
  // GetDataNode only ever shows the message written last.
  DataNode = IXMLNode();
  DataNode = CreateElement("Data");
  IXMLNode action = ChildNode(DataNode, "Action");
  SetNodeAttribute(action, "ID", id);
  return action;
}

void TXMLMailer::AddValue(const char* name, const std::string& value) {
  // Action is looked up again for each value rather than kept, so every value lands under the
  // Action that NewAction made for this message.
  SetNodeText(ChildNode(ChildNode(DataNode, "Action"), name), value);
}

void TXMLMailer::EncodeRecordCount(const TMailerInterface& Rec, std::string& Text) {
  NewAction(RecordCountMessage);
  AddValue("RecordCount", Rec.GetRecordCount());
  GetEnvelopeText(DataNode, Text);
}

void TXMLMailer::EncodeProgress(const TMailerInterface& Rec, std::string& Text) {
  NewAction(ProgressMessage);
  AddValue("Progress", Rec.GetProgress());
  GetEnvelopeText(DataNode, Text);
}

void TXMLMailer::EncodeStatus(const TMailerInterface& Rec, std::string& Text) {
  NewAction(StatusMessage);
  AddValue("Gauge", Rec.GetGauge());
  GetEnvelopeText(DataNode, Text);
}

void TXMLMailer::EncodeMailResult(const TMailerInterface& Rec, std::string& Text) {
  NewAction(MailResultMessage);
  AddValue("Type", Rec.GetProtocolName());
  AddValue("To", Rec.GetReceiver());
  AddValue("Category", Rec.GetCategory());
  AddValue("Result", Rec.GetResultText());
  GetEnvelopeText(DataNode, Text);
}

void TXMLMailer::EncodeCycleStart(std::string& Text) {
  NewAction(CycleStartMessage);
  GetEnvelopeText(DataNode, Text);
}

void TXMLMailer::EncodeCycleEnd(std::string& Text) {
  NewAction(CycleEndMessage);
  GetEnvelopeText(DataNode, Text);
}

namespace {

// The text of the first child of that name; empty when there is none.
std::string ValueText(IXMLNode action, const char* name) {
  IXMLNode node = FindChildNode(action, name);
  return node ? NodeText(node) : std::string();
}

}  // namespace

std::unique_ptr<TMailerInterface> TXMLMailer::DecodeAction(IXMLNode Data) {
  if (!Data) throw std::runtime_error("The received text is no readable message");
  auto rec = std::make_unique<TMailerInterface>();

  // A missing Action reads as an empty one, and a missing ID as empty text.
  IXMLNode action = FindChildNode(Data, "Action");
  std::string id;
  // Without an Action, id stays empty and the integer check below throws, so such a message is
  // refused rather than read as ID 0.
  if (action) GetNodeAttribute(action, "ID", id);
  int32_t value = 0;
  if (!TryStandardStrToInt(id, value)) throw std::runtime_error(NotAnIntegerText(id));
  rec->SetActionID(value);

  // Every value is read whatever the action ID, a missing one as empty text; each caller uses only
  // the fields its action carries.
  if (action) {
    rec->SetRecordCount(ValueText(action, "RecordCount"));
    rec->SetProgress(ValueText(action, "Progress"));
    rec->SetProtocolName(ValueText(action, "Type"));
    rec->SetReceiver(ValueText(action, "To"));
    rec->SetCategory(ValueText(action, "Category"));
    rec->SetResultText(ValueText(action, "Result"));
    rec->SetGauge(ValueText(action, "Gauge"));
  }
  return rec;
}
