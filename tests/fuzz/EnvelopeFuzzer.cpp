// A received channel text through the envelope reader and both message
// decoders, as each service's endpoint takes it. The first byte chooses
// whether the text arrives as UTF-8 or as UTF-16. Failures must come as
// ordinary exceptions; a decoded message must encode again.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "dbmanager/XMLDBManager_72.h"
#include "foundation/XMLQuorinMsg_72.h"
#include "mailer/XMLMailer_72.h"

namespace {

void DecodeMail(IXMLNode data) {
  TXMLMailer codec;
  try {
    std::unique_ptr<TMailerInterface> rec = codec.DecodeAction(data);
    std::string text;
    codec.EncodeStatus(*rec, text);
    codec.EncodeMailResult(*rec, text);
  } catch (const std::exception&) {
  }
}

void DecodeMaintenance(IXMLNode data) {
  TXMLDBManager codec;
  try {
    std::unique_ptr<TDBManagerInterface> rec = TXMLDBManager::DecodeAction(data);
    std::string text;
    codec.EncodeTimerStatus(*rec, text);
    codec.EncodeProcedureResult(*rec, text);
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool wide = data[0] & 1;
  ++data;
  --size;

  TXMLQuorinMsg msg;
  IXMLNode node;
  if (wide) {
    std::u16string text(size / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    node = msg.Parse(text);
  } else {
    node = msg.Parse(std::string(reinterpret_cast<const char*>(data), size));
  }
  // A null node is a refused text; the decoders must refuse it cleanly too.
  DecodeMail(node);
  DecodeMaintenance(node);
  return 0;
}
