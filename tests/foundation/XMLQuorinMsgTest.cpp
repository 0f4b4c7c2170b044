/*
 * Tests TXMLQuorinMsg, which wraps a Data element in a Message envelope whose Header carries
 * Source and Destination codes, and which reads such envelopes back. To write, a test builds the
 * body with CreateElement, ChildNode and the SetNode helpers, then GetEnvelopeText moves the
 * element into the envelope and serializes it. To read, a test takes the Data element from Parse
 * and inspects it with FindChildNode, NodeText and GetNodeAttribute. Several tests also hand the
 * same text to libxml2, so that a second parser, not this reader alone, settles what is
 * well-formed and what a written value reads back as.
 */
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/XMLQuorinMsg_72.h"

namespace {

// A codec-like writer: one Action with an ID and value elements, in order.
std::string WriteAction(int32_t source, int32_t id, const std::vector<std::pair<std::string, std::string>>& values) {
  // The Header written by GetEnvelopeText carries the two codes set here, as the expected envelope
  // in the first test shows.
  TXMLQuorinMsg msg;
  msg.SetSource(source);
  msg.SetDestination(1000);
  IXMLNode data = msg.CreateElement("Data");
  SetNodeAttribute(ChildNode(data, "Action"), "ID", id);
  // ChildNode is called again for each value and returns the existing Action instead of adding
  // another, so every value lands under the one Action in the order given.
  for (const auto& [name, value] : values) SetNodeText(ChildNode(ChildNode(data, "Action"), name), value);
  std::string text;
  // This is the out-parameter form of GetEnvelopeText; the first test also uses the form that
  // returns the text.
  msg.GetEnvelopeText(data, text);
  return text;
}

}  // namespace

TEST(XMLQuorinMsg, StatusEnvelopeByteForByte) {
  const std::string expected =
      "<Message><Header><Source>1100</Source><Destination>1000</Destination></Header>"
      "<Data><Action ID=\"1100003\"><Gauge>0</Gauge></Action></Data></Message>";
  // Pins the literal's length, so an accidental edit to the expected text fails here, before the
  // comparison.
  ASSERT_EQ(expected.size(), 147u);
  EXPECT_EQ(WriteAction(1100, 1100003, {{"Gauge", "0"}}), expected);

  // Integers as plain decimal, a negative one with its minus sign.
  TXMLQuorinMsg msg;
  msg.SetSource(1200);
  msg.SetDestination(1000);
  IXMLNode data = msg.CreateElement("Data");
  IXMLNode action = ChildNode(data, "Action");
  SetNodeAttribute(action, "ID", 1200002);
  // SetNodeText and SetNodeAttribute also take integers, which the expected text shows in plain
  // decimal.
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
  // The empty Category must come out as a self-closing element, between its neighbours in the
  // order given.
  const std::string text = WriteAction(1100, 1100004, {{"Type", "SMTP"}, {"To", "a@b"}, {"Category", ""}, {"Result", "Exitoso"}});
  EXPECT_NE(text.find("<To>a@b</To><Category/><Result>Exitoso</Result>"), std::string::npos) << text;
  // No value elements at all: the Action alone.
  EXPECT_NE(WriteAction(1100, 1100005, {}).find("<Data><Action ID=\"1100005\"/></Data>"), std::string::npos);
  // Looking a name up twice gives the same element; a new name is appended.
  TXMLQuorinMsg msg;
  IXMLNode data = msg.CreateElement("Data");
  IXMLNode a = ChildNode(data, "A");
  // Handles compare equal when they point at the same element, so ChildNode found A rather than
  // appending a second one.
  EXPECT_EQ(ChildNode(data, "A"), a);
  IXMLNode b = ChildNode(data, "B");
  EXPECT_EQ(a.next_sibling(), b);
  // FindChildNode only looks: unlike ChildNode it adds nothing, and it gives an empty handle for a
  // name that is absent.
  EXPECT_FALSE(FindChildNode(data, "C"));
}

TEST(XMLQuorinMsg, EscapingRoundTrip) {
  // The value holds the characters that XML must escape in text and attributes, a multi-byte
  // sequence and the CDATA end marker, so one round trip covers every escaping case at once.
  const std::string value = "a&b<c>d \"q\" 'x' \xC3\xA9 ]]>";
  const std::string text = WriteAction(1100, 1100004, {{"To", value}});
  // The raw ampersand sequence must not survive into the written text; it has to come out escaped.
  EXPECT_EQ(text.find("a&b"), std::string::npos);
  TXMLQuorinMsg reader;
  IXMLNode data = reader.Parse(text);
  ASSERT_TRUE(data);
  EXPECT_EQ(NodeText(FindChildNode(FindChildNode(data, "Action"), "To")), value);
  std::string id;
  EXPECT_TRUE(GetNodeAttribute(FindChildNode(data, "Action"), "ID", id));
  EXPECT_EQ(id, "1100004");
  // Parse also fills the reader's codes from the Header, so the writer's Source and Destination
  // come back.
  EXPECT_EQ(reader.GetSource(), 1100);
  EXPECT_EQ(reader.GetDestination(), 1000);
  // Through the wide form as the channel hands it over.
  TXMLQuorinMsg wide;
  // Parse accepts UTF-16 text as well; the non-ASCII character and the escaped ampersand have to
  // convert for Data to be found.
  ASSERT_TRUE(wide.Parse(std::u16string(u"<Message><Data><V>\u00E9&amp;</V></Data></Message>")));
}

TEST(XMLQuorinMsg, ParseCases) {
  struct Case {
    const char* name;
    std::string text;
    bool readable;
    const char* firstChild;  // name of Data's first child, "" for none
  };
  // Each case states whether Parse gives a Data element and, if it does, the name of Data's first
  // child. A foreign root, a second Data (the first one wins), a missing Header and empty codes
  // are all accepted. A code that is not a whole int32 number, or that holds elements, makes the
  // message unreadable, and so does any entity declaration, internal or external.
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
    // The codes preset to 7 and 8 are what a parsed Header would override; this loop checks only
    // readability and the first child.
    msg.SetSource(7);
    msg.SetDestination(8);
    IXMLNode data = msg.Parse(c.text);
    EXPECT_EQ(static_cast<bool>(data), c.readable) << c.name;
    if (!data) continue;
    EXPECT_STREQ(data.name(), "Data") << c.name;
    // For a Data without children, first_child() is an empty handle whose name compares equal to
    // "", which is how the "" cases pass.
    EXPECT_STREQ(data.first_child().name(), c.firstChild) << c.name;
  }
}

TEST(XMLQuorinMsg, ParseReadsCodesOnlyWhenPresent) {
  TXMLQuorinMsg msg;
  msg.SetSource(7);
  msg.SetDestination(8);
  // Blanks around a code are allowed. Because the Header holds only a Source, the preset
  // Destination of 8 stays as it was.
  ASSERT_TRUE(msg.Parse("<Message><Header><Source> -5 </Source></Header><Data/></Message>"));
  EXPECT_EQ(msg.GetSource(), -5);
  EXPECT_EQ(msg.GetDestination(), 8);
  TXMLQuorinMsg fresh;
  // Codes are 0 until something sets them or parses them.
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
  // The unpaired surrogate cannot become UTF-8, so the wide conversion puts '?' in its place
  // instead of refusing the text.
  EXPECT_EQ(NodeText(FindChildNode(data, "V")), "a?b");
  TXMLQuorinMsg nul;
  // A NUL still refuses the message in wide text, as it does in 8-bit text.
  EXPECT_FALSE(nul.Parse(std::u16string(u"<Message><Data>\0</Data></Message>", 33)));
  // Invalid 8-bit input is replaced, not refused.
  TXMLQuorinMsg bytes;
  IXMLNode d = bytes.Parse(std::string("<Message><Data><V>\xFF</V></Data></Message>"));
  ASSERT_TRUE(d);
  // An invalid byte in 8-bit input reads back as the three-byte sequence expected here, not as a
  // refusal.
  EXPECT_EQ(NodeText(FindChildNode(d, "V")), "\xEF\xBF\xBD");
}

TEST(XMLQuorinMsg, NodeTextNeedsOneTextNode) {
  TXMLQuorinMsg msg;
  // Each element is one shape of content. NodeText accepts a single text or CDATA node, or no
  // content at all. Child elements, text split by a comment or by CDATA, and a comment or
  // processing instruction beside or instead of the text all throw.
  IXMLNode data = msg.Parse(
      "<Message><Data><T>x</T><E/><C><![CDATA[c<d]]></C><K><X/></K><S>a<!--c-->b</S><M>a<![CDATA[b]]></M>"
      "<P><!--c-->5</P><Q><?pi x?>8</Q><R>5<!--c--></R><O><!--c--></O></Data></Message>");
  ASSERT_TRUE(data);
  EXPECT_EQ(NodeText(FindChildNode(data, "T")), "x");
  EXPECT_EQ(NodeText(FindChildNode(data, "E")), "");
  EXPECT_EQ(NodeText(FindChildNode(data, "C")), "c<d");
  // Each of these names must throw EXMLDocError; reaching ADD_FAILURE means NodeText returned
  // normally.
  for (const char* name : {"K", "S", "M", "P", "Q", "R", "O"}) {
    try {
      NodeText(FindChildNode(data, name));
      ADD_FAILURE() << name;
    } catch (const EXMLDocError& e) {
      EXPECT_STREQ(e.what(), "Element does not contain a single text node");
    }
  }
}

namespace {

// libxml2, a conforming XML 1.0 parser independent of our reader, as the
// monitoring clients' stand-in. Gives the parsed document or none.
struct XmlDocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// The flags keep libxml2 off the network and quiet. A refused document comes back null, and that
// becomes an empty XmlDoc that tests false.
XmlDoc ReadWithLibxml2(const std::string& text) {
  return XmlDoc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// The text content of the first element named name, as libxml2 reads it.
std::string Libxml2Text(xmlDoc* doc, const char* name) {
  std::vector<xmlNode*> todo{xmlDocGetRootElement(doc)};
  while (!todo.empty()) {
    xmlNode* n = todo.back();
    todo.pop_back();
    for (; n; n = n->next) {
      if (n->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char*>(n->name)) == name) {
        // xmlNodeGetContent joins the text of every descendant, and its result has to be released
        // with xmlFree.
        xmlChar* content = xmlNodeGetContent(n);
        std::string text(reinterpret_cast<const char*>(content));
        xmlFree(content);
        return text;
      }
      if (n->children) todo.push_back(n->children);
    }
  }
  return "<none>";
}

}  // namespace

TEST(XMLQuorinMsg, OnlyWellFormedXmlIsRead) {
  const char* const Tail = "</Data></Message>";
  const std::string head = "<Message><Data>";
  struct Case {
    const char* name;
    std::string text;
    bool wellFormed;
  };
  // The false rows cover a range of XML 1.0 well-formedness errors, from a duplicate attribute and
  // an undefined entity to characters outside the allowed set and a declaration that is not the
  // very first thing. The true rows keep forms that are legal but unusual: a byte-order mark,
  // CDATA, character references, and blanks, comments and instructions around the root.
  const Case cases[] = {
      {"duplicate attribute", head + "<Action ID=\"1100003\" ID=\"1100003\"/>" + Tail, false},
      {"undefined entity", head + "<A>&nbsp;</A>" + Tail, false},
      {"< in an attribute", head + "<Action ID=\"1<2\"/>" + Tail, false},
      {"raw control character", head + "<A>a\x01z</A>" + Tail, false},
      {"control character reference", head + "<A>&#1;</A>" + Tail, false},
      {"NUL reference", head + "<A>&#0;</A>" + Tail, false},
      {"U+FFFE reference", head + "<A>&#xFFFE;</A>" + Tail, false},
      {"raw U+FFFF", head + "<A>\xEF\xBF\xBF</A>" + Tail, false},
      {"surrogate reference", head + "<A>&#xD800;</A>" + Tail, false},
      {"]]> in text", head + "<A>a]]>b</A>" + Tail, false},
      {"declaration after a comment", "<!--c--><?xml version=\"1.0\"?><Message><Data/></Message>", false},
      {"declaration after a blank", " <?xml version=\"1.0\"?><Message><Data/></Message>", false},
      {"mismatched end tag", head + "<A></B>" + Tail, false},
      {"unquoted attribute", head + "<Action ID=1/>" + Tail, false},
      {"-- in a comment", head + "<!-- a -- b -->" + Tail, false},
      {"bad name", head + "<1A/>" + Tail, false},
      {"bare ampersand", head + "<A>a & b</A>" + Tail, false},
      // what stays readable
      {"plain", head + "<Action ID=\"1100003\"/>" + Tail, true},
      {"references", head + "<A>&#9;&#10;&#13;&#x10FFFF;&amp;&lt;&gt;&quot;&apos;</A>" + Tail, true},
      {"CDATA", head + "<A><![CDATA[x<y]]></A>" + Tail, true},
      {"declaration, comment, PI, blanks around the root",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--c--><?p x?>\n<Message><Data/></Message>\n<!--d-->\n", true},
      {"byte-order mark", "\xEF\xBB\xBF<Message><Data/></Message>", true},
      {"indented", "<Message>\n  <Data>\n    <Action ID=\"1\">\n      <T>\n 5\n</T>\n    </Action>\n  </Data>\n</Message>",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table itself is checked against the independent parser.
    EXPECT_EQ(static_cast<bool>(ReadWithLibxml2(c.text)), c.wellFormed);
    TXMLQuorinMsg msg;
    EXPECT_EQ(static_cast<bool>(msg.Parse(c.text)), c.wellFormed);
  }
  // The answer the duplicate attribute used to get is gone through the wide form too.
  TXMLQuorinMsg wide;
  EXPECT_FALSE(wide.Parse(std::u16string(u"<Message><Data><Action ID=\"1\" ID=\"1\"/></Data></Message>")));
}

TEST(XMLQuorinMsg, ForbiddenCharactersAreWrittenAsReplacementCharacters) {
  const std::string Fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string value, read;
  };
  // Each case pairs a written value with what it must read back as. Control characters other than
  // tab and newline, and the two forbidden sequences of the third case, each become Fffd.
  // Characters that are already legal, Fffd among them, pass unchanged.
  const Case cases[] = {
      {"a\x01z", "a" + Fffd + "z"},
      {std::string("\x08\x0B\x0C\x1F", 4), Fffd + Fffd + Fffd + Fffd},
      {"x\xEF\xBF\xBEy\xEF\xBF\xBFz", "x" + Fffd + "y" + Fffd + "z"},
      {"tab\tand line\nkept", "tab\tand line\nkept"},
      {"\xEF\xBF\xBD\xEF\xBF\xBC\xE2\x82\xAC", "\xEF\xBF\xBD\xEF\xBF\xBC\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TXMLQuorinMsg msg;
    IXMLNode data = msg.CreateElement("Data");
    IXMLNode action = ChildNode(data, "Action");
    // The same value goes into an attribute and into element text, so both writing paths are
    // checked.
    SetNodeAttribute(action, "Note", c.value);
    SetNodeText(ChildNode(action, "Error"), c.value);
    const std::string text = msg.GetEnvelopeText(data);
    XmlDoc doc = ReadWithLibxml2(text);
    ASSERT_TRUE(doc) << text;
    // That libxml2 accepts the text at all shows the writer left no forbidden character in either
    // place.
    EXPECT_EQ(Libxml2Text(doc.get(), "Error"), c.read);
    // Our own reader agrees.
    TXMLQuorinMsg reader;
    IXMLNode back = reader.Parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(NodeText(FindChildNode(FindChildNode(back, "Action"), "Error")), c.read);
    std::string note;
    GetNodeAttribute(FindChildNode(back, "Action"), "Note", note);
    // For the attribute, the test checks only that the forbidden characters are gone, not which
    // replacement took their place.
    EXPECT_EQ(note.find('\x01'), std::string::npos);
    EXPECT_EQ(note.find("\xEF\xBF\xBE"), std::string::npos);
  }
}
