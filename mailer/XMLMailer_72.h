#pragma once
// Codec of the mail channel "Quorin.Mailer.Service" (actions 1100000 to
// 1100006). Each writer builds the Data element of one outgoing message and
// gives the whole envelope text; DecodeAction reads a received Data element
// back into a new value object.

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/XMLQuorinMsg_72.h"
#include "mailer/UClassMailerInterface_72.h"

// Action numbers of the mail channel.
enum : int32_t {
  RunNowRequest = 1100000,
  RecordCountMessage = 1100001,
  ProgressMessage = 1100002,
  StatusMessage = 1100003,
  MailResultMessage = 1100004,
  CycleStartMessage = 1100005,
  CycleEndMessage = 1100006,
};

class TXMLMailer : public TXMLQuorinMsg {
 public:
  // Source 1100 (the mail service), Destination 1000 (the clients).
  TXMLMailer();
  ~TXMLMailer() override;

  // 1100001: RecordCount.
  void EncodeRecordCount(const TMailerInterface& Rec, std::string& Text);
  // 1100002: Progress.
  void EncodeProgress(const TMailerInterface& Rec, std::string& Text);
  // 1100003 (the answer): Gauge.
  void EncodeStatus(const TMailerInterface& Rec, std::string& Text);
  // 1100004: Type, To, Category, Result.
  void EncodeMailResult(const TMailerInterface& Rec, std::string& Text);
  // 1100005 and 1100006: the Action element alone.
  void EncodeCycleStart(std::string& Text);
  void EncodeCycleEnd(std::string& Text);

  // A new value object, owned by the caller, from a received Data element.
  // Throws "'<text>' is not a valid integer value" when Action has no ID that
  // is a whole number (nothing between the apostrophes when there is none),
  // "Element does not contain a single text node" for a value element that
  // holds elements, and "The received text is no readable message" for a
  // null element.
  std::unique_ptr<TMailerInterface> DecodeAction(IXMLNode Data);

  // The Data element of the message written last.
  IXMLNode GetDataNode() const { return DataNode; }

 private:
  // Makes a new Data element, held in DataNode, with its Action of the id.
  IXMLNode NewAction(int32_t id);
  // Action's child of that name (made after those written before) with the text.
  void AddValue(const char* name, const std::string& value);

  IXMLNode DataNode;
};
