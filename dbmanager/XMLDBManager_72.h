// Codec of the maintenance channel "Quorin.VRT.Service" (actions 1200000 to
// 1200004). Writers build the Data element of one message; the reader turns a
// received Data element into a new value object.
#pragma once

#include <memory>
#include <string>

#include "dbmanager/UClassDBManager_72.h"
#include "foundation/XMLQuorinMsg_72.h"

// Action numbers of the maintenance channel.
enum : int32_t {
  ActStatusRequest = 1200000,
  ActPeriodMessage = 1200001,
  ActTimerStatus = 1200002,
  ActSetPeriodRequest = 1200003,
  ActProcedureResult = 1200004,
};

class TXMLDBManager : public TXMLQuorinMsg {
 public:
  // Source 1200 (this service), destination 1000 (the clients).
  TXMLDBManager();
  ~TXMLDBManager() override;

  // 1200002: Application, RecordCount (the period), Time (the elapsed count).
  void EncodeTimerStatus(const TDBManagerInterface& Rec, std::string& Text);
  // 1200001: Application, Time (the period).
  void EncodeTimerPeriod(const TDBManagerInterface& Rec, std::string& Text);
  // 1200004: Application, Status, Elapsed, Error, Code, MSG.
  void EncodeProcedureResult(const TDBManagerInterface& Rec, std::string& Text);

  // Reads a received Data element into a new value object owned by the
  // caller. Throws on a null element, an ID that is not an integer, an
  // integer value that does not convert, or an element holding anything but
  // text.
  static std::unique_ptr<TDBManagerInterface> DecodeAction(IXMLNode Data);

 private:
  IXMLNode NewAction(int32_t id);
  IXMLNode DataNode;
};
