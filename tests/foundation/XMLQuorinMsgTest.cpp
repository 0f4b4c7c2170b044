#include <gtest/gtest.h>

#include "foundation/XMLQuorinMsg_72.h"

namespace {

// A codec-like writer: one Action with an ID and value elements, in order.
std::string WriteAction(int32_t source, int32_t id, const std::vector<std::pair<std::string, std::string>>& values) {
  TXMLQuorinMsg msg;
  msg.SetSource(source);
  msg.SetDestination(1000);
  IXMLNode data = msg.CreateElement("Data");
  SetNodeAttribute(ChildNode(data, "Action"), "ID", id);
  for (const auto& [name, value] : values) SetNodeText(ChildNode(ChildNode(data, "Action"), name), value);
  std::string text;
  msg.GetEnvelopeText(data, text);
  return text;
}

}  // namespace

TEST(XMLQuorinMsg, StatusEnvelopeByteForByte) {
  const std::string expected =
      "<Message><Header><Source>1100</Source><Destination>1000</Destination></Header>"
      "<Data><Action ID=\"1100003\"><Gauge>0</Gauge></Action></Data></Message>";
  ASSERT_EQ(expected.size(), 147u);
  EXPECT_EQ(WriteAction(1100, 1100003, {{"Gauge", "0"}}), expected);

  // Integers as plain decimal, a negative one with its minus sign.
  TXMLQuorinMsg msg;
  msg.SetSource(1200);
  msg.SetDestination(1000);
  IXMLNode data = msg.CreateElement("Data");
  IXMLNode action = ChildNode(data, "Action");
  SetNodeAttribute(action, "ID", 1200002);
  SetNodeText(ChildNode(action, "Application"), 13);
  SetNodeText(ChildNode(action, "RecordCount"), 30);
  SetNodeText(ChildNode(action, "Code"), -1017);
  EXPECT_EQ(msg.GetEnvelopeText(data),
            "<Message><Header><Source>1200</Source><Destination>1000</Destination></Header>"
            "<Data><Action ID=\"1200002\"><Application>13</Application><RecordCount>30</RecordCount>"
            "<Code>-1017</Code></Action></Data></Message>");
  // The element moved into the envelope: the writer's handle points at it.
  EXPECT_STREQ(data.parent().name(), "Message");
}

TEST(XMLQuorinMsg, EmptyValuesAndLookupOrder) {
  const std::string text = WriteAction(1100, 1100004, {{"Type", "SMTP"}, {"To", "a@b"}, {"Category", ""}, {"Result", "Exitoso"}});
  EXPECT_NE(text.find("<To>a@b</To><Category/><Result>Exitoso</Result>"), std::string::npos) << text;
  // No value elements at all: the Action alone.
  EXPECT_NE(WriteAction(1100, 1100005, {}).find("<Data><Action ID=\"1100005\"/></Data>"), std::string::npos);
  // Looking a name up twice gives the same element; a new name is appended.
  TXMLQuorinMsg msg;
  IXMLNode data = msg.CreateElement("Data");
  IXMLNode a = ChildNode(data, "A");
  EXPECT_EQ(ChildNode(data, "A"), a);
  IXMLNode b = ChildNode(data, "B");
  EXPECT_EQ(a.next_sibling(), b);
  EXPECT_FALSE(FindChildNode(data, "C"));
}

TEST(XMLQuorinMsg, EscapingRoundTrip) {
  const std::string value = "a&b<c>d \"q\" 'x' \xC3\xA9 ]]>";
  const std::string text = WriteAction(1100, 1100004, {{"To", value}});
  EXPECT_EQ(text.find("a&b"), std::string::npos);
  TXMLQuorinMsg reader;
  IXMLNode data = reader.Parse(text);
  ASSERT_TRUE(data);
  EXPECT_EQ(NodeText(FindChildNode(FindChildNode(data, "Action"), "To")), value);
  std::string id;
  EXPECT_TRUE(GetNodeAttribute(FindChildNode(data, "Action"), "ID", id));
  EXPECT_EQ(id, "1100004");
  EXPECT_EQ(reader.GetSource(), 1100);
  EXPECT_EQ(reader.GetDestination(), 1000);
  // Through the wide form as the channel hands it over.
  TXMLQuorinMsg wide;
  ASSERT_TRUE(wide.Parse(std::u16string(u"<Message><Data><V>\u00E9&amp;</V></Data></Message>")));
}

TEST(XMLQuorinMsg, ParseCases) {
  struct Case {
    const char* name;
    std::string text;
    bool readable;
    const char* firstChild;  // name of Data's first child, "" for none
  };
  const Case cases[] = {
      {"envelope", "<Message><Header><Source>1</Source><Destination>2</Destination></Header><Data><A/></Data></Message>", true, "A"},
      {"foreign root", "<Envelope><Data><A/></Data></Envelope>", true, "A"},
      {"declaration and comment", "<?xml version=\"1.0\"?><!-- c --><Message><Data><A/></Data></Message>", true, "A"},
      {"missing Data", "<Message><Header><Source>1</Source></Header></Message>", true, ""},
      {"two Data", "<Message><Data><A/></Data><Data><B/></Data></Message>", true, "A"},
      {"missing Header", "<Message><Data><A/></Data></Message>", true, "A"},
      {"empty Source", "<Message><Header><Source/><Destination></Destination></Header><Data/></Message>", true, ""},
      {"bad Source", "<Message><Header><Source>11a</Source></Header><Data><A/></Data></Message>", false, ""},
      {"bad Destination", "<Message><Header><Destination>x</Destination></Header><Data/></Message>", false, ""},
      {"Source with elements", "<Message><Header><Source><X/></Source></Header><Data/></Message>", false, ""},
      {"Source too large", "<Message><Header><Source>2147483648</Source></Header><Data/></Message>", false, ""},
      {"not XML", "hello", false, ""},
      {"empty", "", false, ""},
      {"unclosed", "<Message><Data>", false, ""},
      {"declaration only", "<?xml version=\"1.0\"?>", false, ""},
      {"two roots", "<Message><Data/></Message><Message><Data/></Message>", false, ""},
      {"text before root", "x<Message><Data/></Message>", false, ""},
      {"text after root", "<Message><Data/></Message>x", false, ""},
      {"NUL", std::string("<Message><Data>\0</Data></Message>", 33), false, ""},
      {"entity declaration",
       "<!DOCTYPE m [<!ENTITY e \"boom\">]><Message><Data><A>&e;</A></Data></Message>", false, ""},
      {"external entity",
       "<!DOCTYPE m [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><Message><Data>&e;</Data></Message>", false, ""},
  };
  for (const Case& c : cases) {
    TXMLQuorinMsg msg;
    msg.SetSource(7);
    msg.SetDestination(8);
    IXMLNode data = msg.Parse(c.text);
    EXPECT_EQ(static_cast<bool>(data), c.readable) << c.name;
    if (!data) continue;
    EXPECT_STREQ(data.name(), "Data") << c.name;
    EXPECT_STREQ(data.first_child().name(), c.firstChild) << c.name;
  }
}

TEST(XMLQuorinMsg, ParseReadsCodesOnlyWhenPresent) {
  TXMLQuorinMsg msg;
  msg.SetSource(7);
  msg.SetDestination(8);
  ASSERT_TRUE(msg.Parse("<Message><Header><Source> -5 </Source></Header><Data/></Message>"));
  EXPECT_EQ(msg.GetSource(), -5);
  EXPECT_EQ(msg.GetDestination(), 8);
  TXMLQuorinMsg fresh;
  EXPECT_EQ(fresh.GetSource(), 0);
  EXPECT_EQ(fresh.GetDestination(), 0);
}

TEST(XMLQuorinMsg, WideTextThatCannotBeRepresentedComesBackReplaced) {
  TXMLQuorinMsg msg;
  std::u16string text = u"<Message><Data><V>a";
  text += char16_t(0xD800);  // unpaired surrogate
  text += u"b</V></Data></Message>";
  IXMLNode data = msg.Parse(text);
  ASSERT_TRUE(data);
  EXPECT_EQ(NodeText(FindChildNode(data, "V")), "a?b");
  TXMLQuorinMsg nul;
  EXPECT_FALSE(nul.Parse(std::u16string(u"<Message><Data>\0</Data></Message>", 33)));
  // Invalid 8-bit input is replaced, not refused.
  TXMLQuorinMsg bytes;
  IXMLNode d = bytes.Parse(std::string("<Message><Data><V>\xFF</V></Data></Message>"));
  ASSERT_TRUE(d);
  EXPECT_EQ(NodeText(FindChildNode(d, "V")), "\xEF\xBF\xBD");
}

TEST(XMLQuorinMsg, NodeTextNeedsOneTextNode) {
  TXMLQuorinMsg msg;
  IXMLNode data = msg.Parse(
      "<Message><Data><T>x</T><E/><C><![CDATA[c<d]]></C><K><X/></K><S>a<!--c-->b</S><M>a<![CDATA[b]]></M></Data></Message>");
  ASSERT_TRUE(data);
  EXPECT_EQ(NodeText(FindChildNode(data, "T")), "x");
  EXPECT_EQ(NodeText(FindChildNode(data, "E")), "");
  EXPECT_EQ(NodeText(FindChildNode(data, "C")), "c<d");
  for (const char* name : {"K", "S", "M"}) {
    try {
      NodeText(FindChildNode(data, name));
      ADD_FAILURE() << name;
    } catch (const EXMLDocError& e) {
      EXPECT_STREQ(e.what(), "Element does not contain a single text node");
    }
  }
}
