/*
 * Checks TXMLMailer in both directions. The encoders' texts are compared byte for byte, or by the
 * order of their elements. Requests are parsed with TXMLQuorinMsg and handed to DecodeAction, and
 * the tests check which values come back and which error text is thrown. The encoded messages
 * shown all carry Source 1100 and Destination 1000. The decoder takes any Source and Destination.
 */
#include "mailer/XMLMailer_72.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

std::unique_ptr<TMailerInterface> DecodeText(const std::string& text) {
  // Parse yields the Data node, and DecodeAction builds the record from it.
  TXMLQuorinMsg reader;
  IXMLNode data = reader.Parse(text);
  TXMLMailer codec;
  return codec.DecodeAction(data);
}

// Returns the exception's text, or "<no error>" when nothing was thrown, so a wrong case shows
// what happened in the EXPECT message.
std::string DecodeError(const std::string& text) {
  try {
    DecodeText(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The header as a client writes it, from 1000 to 1100.
const std::string kHead =
    "<Message><Header><Source>1000</Source><Destination>1100</Destination></Header><Data>";
const std::string kTail = "</Data></Message>";

// An empty element in either form.
bool HasEmpty(const std::string& text, const std::string& name) {
  return text.find("<" + name + "/>") != std::string::npos ||
         text.find("<" + name + "></" + name + ">") != std::string::npos;
}

}  // namespace

TEST(TXMLMailer, StatusAnswerIsTheEnvelopeOfTheExampleByteForByte) {
  TMailerInterface rec;
  rec.SetGauge("0");
  // The record count is set but must not appear in the status answer.
  rec.SetRecordCount("12");  // not carried by this action
  TXMLMailer codec;
  std::string text;
  codec.EncodeStatus(rec, text);
  EXPECT_EQ(text,
            "<Message><Header><Source>1100</Source><Destination>1000</Destination></Header>"
            "<Data><Action ID=\"1100003\"><Gauge>0</Gauge></Action></Data></Message>");
  // A second check that the text has no extra bytes, such as a prolog or a trailing newline.
  EXPECT_EQ(text.size(), 147u);
}

TEST(TXMLMailer, EveryWriterGivesItsActionAndValuesInOrder) {
  TMailerInterface rec;
  rec.SetRecordCount("-3");
  rec.SetProgress("1234");
  rec.SetProtocolName("SMTP");
  rec.SetReceiver("a@x.test;b@y.test");
  rec.SetCategory("");
  rec.SetResultText("Exitoso");

  struct Case {
    const char* name;
    std::function<void(TXMLMailer&, std::string&)> write;
    std::string data;
  };
  const Case cases[] = {
      {"count", [&](TXMLMailer& c, std::string& t) { c.EncodeRecordCount(rec, t); },
       "<Action ID=\"1100001\"><RecordCount>-3</RecordCount></Action>"},
      {"progress", [&](TXMLMailer& c, std::string& t) { c.EncodeProgress(rec, t); },
       "<Action ID=\"1100002\"><Progress>1234</Progress></Action>"},
      {"start", [&](TXMLMailer& c, std::string& t) { c.EncodeCycleStart(t); }, "<Action ID=\"1100005\"/>"},
      {"end", [&](TXMLMailer& c, std::string& t) { c.EncodeCycleEnd(t); }, "<Action ID=\"1100006\"/>"},
  };
  // A fresh codec for each case, so no state carries over from one writer to the next.
  for (const auto& c : cases) {
    TXMLMailer codec;
    std::string text;
    c.write(codec, text);
    EXPECT_EQ(text, "<Message><Header><Source>1100</Source><Destination>1000</Destination></Header>"
                    "<Data>" + c.data + "</Data></Message>")
        << c.name;
  }

  // The mail result keeps an empty Category between To and Result.
  TXMLMailer codec;
  std::string text;
  codec.EncodeMailResult(rec, text);
  const auto type = text.find("<Type>SMTP</Type>");
  const auto to = text.find("<To>a@x.test;b@y.test</To>");
  const auto result = text.find("<Result>Exitoso</Result>");
  ASSERT_NE(type, std::string::npos) << text;
  ASSERT_NE(to, std::string::npos) << text;
  ASSERT_NE(result, std::string::npos) << text;
  ASSERT_TRUE(HasEmpty(text, "Category")) << text;
  // Matching only "<Category" finds either empty form.
  const auto category = text.find("<Category");
  EXPECT_LT(type, to);
  EXPECT_LT(to, category);
  EXPECT_LT(category, result);
  EXPECT_NE(text.find("<Action ID=\"1100004\">"), std::string::npos);
}

TEST(TXMLMailer, WrittenValuesReadBackUnchanged) {
  TMailerInterface rec;
  rec.SetProtocolName("MAPI");
  rec.SetReceiver("\"Doe & <Sons>\" <d@x.test>");
  rec.SetCategory("Factura ñ");
  rec.SetResultText("Fallido");
  TXMLMailer codec;
  std::string text;
  codec.EncodeMailResult(rec, text);
  // The reserved characters in the receiver must come out as references, so the literal "<Sons>"
  // never appears.
  EXPECT_EQ(text.find("<Sons>"), std::string::npos) << "reserved characters are escaped";

  auto back = DecodeText(text);
  EXPECT_EQ(back->GetActionID(), 1100004);
  EXPECT_EQ(back->GetProtocolName(), "MAPI");
  EXPECT_EQ(back->GetReceiver(), rec.GetReceiver());
  EXPECT_EQ(back->GetCategory(), rec.GetCategory());
  EXPECT_EQ(back->GetResultText(), "Fallido");
  // A mail result carries no Gauge, so the field reads back as empty.
  EXPECT_EQ(back->GetGauge(), "");
}

TEST(TXMLMailer, DecodesRequestsWhateverTheOrderOrOtherElements) {
  auto status = DecodeText(kHead + "<Action ID=\"1100003\"/>" + kTail);
  EXPECT_EQ(status->GetActionID(), 1100003);
  // A bare status request leaves every text field empty.
  for (const std::string& s : {status->GetRecordCount(), status->GetProgress(), status->GetProtocolName(),
                               status->GetReceiver(), status->GetCategory(), status->GetResultText(),
                               status->GetGauge()})
    EXPECT_EQ(s, "");

  auto mixed = DecodeText(kHead +
                          "<Action ID=\"1100004\"><Result>Exitoso</Result><Other><x/></Other>"
                          "<Gauge>99</Gauge><To>r@x.test</To><Gauge>7</Gauge><RecordCount/></Action>" +
                          kTail);
  EXPECT_EQ(mixed->GetActionID(), 1100004);
  EXPECT_EQ(mixed->GetResultText(), "Exitoso");
  EXPECT_EQ(mixed->GetReceiver(), "r@x.test");
  // The unknown Other element is skipped, and of the two Gauge elements the first one wins.
  EXPECT_EQ(mixed->GetGauge(), "99") << "the first of two elements is read";
  // An empty RecordCount element reads as "".
  EXPECT_EQ(mixed->GetRecordCount(), "");

  // Any Source and Destination are accepted.
  auto any = DecodeText("<Message><Header><Source>7</Source><Destination>-1</Destination></Header>"
                        "<Data><Action ID=\"-2147483648\"/></Data></Message>");
  // The lowest 32-bit value is accepted as an action id.
  EXPECT_EQ(any->GetActionID(), INT32_MIN);
}

TEST(TXMLMailer, RequestsWithoutAValidIdFailWithTheIntegerText) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {kHead + kTail, "'' is not a valid integer value"},
      {"<Message><Header/></Message>", "'' is not a valid integer value"},
      {kHead + "<Action><Gauge>1</Gauge></Action>" + kTail, "'' is not a valid integer value"},
      {kHead + "<Action ID=\"11x\"/>" + kTail, "'11x' is not a valid integer value"},
      {kHead + "<Action ID=\"2147483648\"/>" + kTail, "'2147483648' is not a valid integer value"},
      {kHead + "<Action ID=\"1100003 \"/>" + kTail, "'1100003 ' is not a valid integer value"},
      // a raw tab in an attribute reads as a blank; a tab stays a tab only as a reference
      {kHead + "<Action ID=\"1100003\t\"/>" + kTail, "'1100003 ' is not a valid integer value"},
      {kHead + "<Action ID=\"1100003&#9;\"/>" + kTail, "'1100003\t' is not a valid integer value"},
      {kHead + "<Action ID=\"1100000\"><To><b>x</b></To></Action>" + kTail,
       "Element does not contain a single text node"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeError(c.text), c.error) << c.text;
}

TEST(TXMLMailer, UnreadableTextHasNoDataAndFailsToDecode) {
  // An empty text, text that is not XML, and badly nested tags all give a null node, and
  // DecodeAction then throws std::runtime_error.
  for (const std::string& text : {std::string(), std::string("not xml"), std::string("<a><b></a>")}) {
    TXMLQuorinMsg reader;
    IXMLNode data = reader.Parse(text);
    EXPECT_FALSE(data) << text;
    TXMLMailer codec;
    EXPECT_THROW(codec.DecodeAction(data), std::runtime_error) << text;
  }
}
