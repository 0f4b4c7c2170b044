/*
 * Tests the XML codec of the database manager's messages. DecodeText parses a whole message and
 * hands its parsed data to a fresh TXMLDBManager, and kHead and kTail wrap a bare Action fragment
 * in the header and Data element that the parse needs. Encoding tests check exact text or element
 * order, and some decode their own output to show it round-trips. The decoding table lists which
 * fragments give values and which must throw.
 */
#include "dbmanager/XMLDBManager_72.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each call uses its own reader and codec, so no case sees another's state.
std::unique_ptr<TDBManagerInterface> DecodeText(const std::string& text) {
  TXMLQuorinMsg reader;
  IXMLNode data = reader.Parse(text);
  TXMLDBManager codec;
  return codec.DecodeAction(data);
}

const std::string kHead =
    "<Message><Header><Source>1000</Source><Destination>1200</Destination></Header><Data>";
const std::string kTail = "</Data></Message>";

}  // namespace

// The code set on the record is absent from the expected text, so this encoding must leave it out.
TEST(TXMLDBManager, TimerStatusMatchesTheExampleByteForByte) {
  TDBManagerInterface rec;
  rec.SetApplication(13);
  rec.SetRecordCount(30);
  rec.SetTime(5);
  rec.SetCode(9);  // not part of this action
  TXMLDBManager codec;
  std::string text;
  codec.EncodeTimerStatus(rec, text);
  const std::string expected =
      "<Message><Header><Source>1200</Source><Destination>1000</Destination></Header><Data>"
      "<Action ID=\"1200002\"><Application>13</Application><RecordCount>30</RecordCount>"
      "<Time>5</Time></Action></Data></Message>";
  EXPECT_EQ(text, expected);
  // The length is checked as well as the text, so any extra or missing byte shows as a size
  // difference too.
  EXPECT_EQ(text.size(), 203u);
}

TEST(TXMLDBManager, PeriodAndProcedureResultWriteEveryElementInOrder) {
  TDBManagerInterface rec;
  rec.SetApplication(21);
  rec.SetTime(43200);
  rec.SetStatus(1);
  rec.SetElapsed(3);
  rec.SetCode(-1017);
  TXMLDBManager codec;
  std::string period, result;
  codec.EncodeTimerPeriod(rec, period);
  EXPECT_NE(period.find("<Data><Action ID=\"1200001\"><Application>21</Application>"
                        "<Time>43200</Time></Action></Data>"),
            std::string::npos)
      << period;
  // A separate codec instance from the one that wrote the period.
  TXMLDBManager codec2;
  codec2.EncodeProcedureResult(rec, result);
  // Searching only from Data onward keeps header elements out of the order checks.
  std::string body = result.substr(result.find("<Data>"));
  // Empty texts still give their elements; either empty-element form reads alike.
  for (const char* name : {"Error", "MSG"}) {
    std::string n = name;
    EXPECT_TRUE(body.find("<" + n + "/>") != std::string::npos ||
                body.find("<" + n + "></" + n + ">") != std::string::npos)
        << body;
  }
  // A missing element gives npos, the largest size_t; a missing MSG would still pass the order
  // check, so the loop above is what shows it exists.
  size_t a = body.find("<Application>21"), s = body.find("<Status>1"), e = body.find("<Elapsed>3"),
         er = body.find("<Error"), c = body.find("<Code>-1017</Code>"), m = body.find("<MSG");
  EXPECT_TRUE(a < s && s < e && e < er && er < c && c < m) << body;
  EXPECT_NE(body.find("ID=\"1200004\""), std::string::npos);

  // Time was set to 43200 on the record, yet it decodes as 0, so the result action does not carry
  // Time or RecordCount.
  auto back = DecodeText(result);
  EXPECT_EQ(back->GetActionID(), 1200004);
  EXPECT_EQ(back->GetApplication(), 21);
  EXPECT_EQ(back->GetStatus(), 1);
  EXPECT_EQ(back->GetElapsed(), 3);
  EXPECT_EQ(back->GetCode(), -1017);
  EXPECT_EQ(back->GetError(), "");
  EXPECT_EQ(back->GetTime(), 0);
  EXPECT_EQ(back->GetRecordCount(), 0);
}

// Angle brackets, ampersand and quotes must be escaped when written and restored when read.
TEST(TXMLDBManager, ReservedCharactersRoundTrip) {
  TDBManagerInterface rec;
  rec.SetApplication(13);
  rec.SetError("a<b & \"c\"");
  rec.SetMSG("ORA-1 > x");
  TXMLDBManager codec;
  std::string text;
  codec.EncodeProcedureResult(rec, text);
  auto back = DecodeText(text);
  EXPECT_EQ(back->GetError(), "a<b & \"c\"");
  EXPECT_EQ(back->GetMSG(), "ORA-1 > x");
}

// Cases with ok false must throw; for the rest, id, application, time and record count are
// compared, with absent values expected as 0.
TEST(TXMLDBManager, DecodingRules) {
  struct Case {
    std::string data;
    bool ok;
    int32_t id, app, time, recordCount;
  } cases[] = {
      {"<Action ID=\"1200000\"><Application>5</Application></Action>", true, 1200000, 5, 0, 0},
      // missing ID gives 0, values still read
      {"<Action><Application>13</Application></Action>", true, 0, 13, 0, 0},
      // no Action at all
      {"", true, 0, 0, 0, 0},
      // empty or missing Time reads 0
      {"<Action ID=\"1200003\"><Application>13</Application><Time></Time></Action>", true,
       1200003, 13, 0, 0},
      {"<Action ID=\"1200003\"><Application>13</Application></Action>", true, 1200003, 13, 0, 0},
      // blanks around integers are accepted
      {"<Action ID=\"1200003\"><Application> 13 </Application><Time>-7</Time></Action>", true,
       1200003, 13, -7, 0},
      // a pretty-printed value converts
      {"<Action ID=\"1200003\">\n  <Application>\n    13\n  </Application>\n</Action>", true,
       1200003, 13, 0, 0},
      // extra elements are read or ignored
      {"<Action ID=\"1200000\"><Application>5</Application><RecordCount>9</RecordCount>"
       "<Other>x</Other><Time>4</Time></Action>",
       true, 1200000, 5, 4, 9},
      // failures
      {"<Action ID=\"\"><Application>13</Application></Action>", false, 0, 0, 0, 0},
      {"<Action ID=\"abc\"></Action>", false, 0, 0, 0, 0},
      {"<Action ID=\"1200003 \"></Action>", false, 0, 0, 0, 0},
      {"<Action ID=\"1200000\"><Application>KVTR</Application></Action>", false, 0, 0, 0, 0},
      {"<Action ID=\"1200000\"><Application>99999999999</Application></Action>", false, 0, 0, 0,
       0},
      {"<Action ID=\"1200000\"><Application><x/>1</Application></Action>", false, 0, 0, 0, 0},
      // a comment or processing instruction beside the text
      {"<Action ID=\"1200001\"><Application>13</Application><Time><!--c-->5</Time></Action>", false,
       0, 0, 0, 0},
      {"<Action ID=\"1200001\"><Application>13</Application><Time><?pi x?>8</Time></Action>", false,
       0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Tags any failure with the fragment that caused it.
    SCOPED_TRACE(c.data);
    if (!c.ok) {
      // Only the throw is checked; the expected numbers of a failing case are unused.
      EXPECT_ANY_THROW(DecodeText(kHead + c.data + kTail));
      continue;
    }
    // The empty fragment still yields a Data element with no Action, which decodes to all zeros
    // rather than throwing.
    auto v = DecodeText(kHead + c.data + kTail);
    EXPECT_EQ(v->GetActionID(), c.id);
    EXPECT_EQ(v->GetApplication(), c.app);
    EXPECT_EQ(v->GetTime(), c.time);
    EXPECT_EQ(v->GetRecordCount(), c.recordCount);
  }
  // Text that is no XML gives no Data element, which fails the decoding.
  EXPECT_ANY_THROW(DecodeText("not xml"));
}
