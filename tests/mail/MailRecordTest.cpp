// The mail record, its body list and the address list reading shared by the
// SMTP senders and the local mail system.

#include <gtest/gtest.h>

#include "Mail/Class/UClassStandartMail_72.h"
#include "Mail/Class/UCatalogueMails_72.h"
#include "platform/mail/MailAddress.h"
#include "platform/text/StringList.h"

// Each case gives the text that is set, the lines it must split into and the text read back. The
// cases show that "\r\n", "\n" and "\r" each end a line, that a break at the very end adds no
// empty line, and that "\n\r" counts as two breaks, so "a\n\rb" gives an empty line between "a"
// and "b". GetText ends every line with "\r\n", the last one included, and an empty text gives no
// lines and "".
TEST(StringList, SplitsAtEveryLineBreakAndJoinsWithCrLf)
{
    struct Case {
        const char* text;
        std::vector<std::string> lines;
        const char* joined;
    } cases[] = {
        {"", {}, ""},
        {"one", {"one"}, "one\r\n"},
        {"a\r\nb\nc\rd", {"a", "b", "c", "d"}, "a\r\nb\r\nc\r\nd\r\n"},
        {"a\r\n", {"a"}, "a\r\n"},
        {"a\r\n\r\n", {"a", ""}, "a\r\n\r\n"},
        {"\n\nx", {"", "", "x"}, "\r\n\r\nx\r\n"},
        {"a\n\rb", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
    };
    for (const auto& c : cases) {
        TStringList l;
        l.SetText(c.text);
        // Streaming the case's text names the failing case in the message.
        EXPECT_EQ(l.Lines(), c.lines) << c.text;
        EXPECT_EQ(l.GetText(), c.joined) << c.text;
    }
}

TEST(StringList, IndexOutsideRaises)
{
    TStringList l;
    l.Add("x");
    EXPECT_EQ(l.Get(0), "x");
    // FAIL is reached only when Get(1) does not throw; the catch then checks the exact message,
    // which names the index that was asked for.
    try {
        l.Get(1);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "List index out of bounds (1)");
    }
    // A negative index is refused by Put just as an index past the end is refused by Get.
    EXPECT_THROW(l.Put(-1, "y"), std::out_of_range);
}

// The record lives only inside the inner block. Checking the list after the block shows that
// destroying the record leaves the list it pointed to unchanged, and that "\n" in the list's text
// reads back as "\r\n".
TEST(StandartMail, FreshRecordIsEmptyAndLeavesItsBodyListAlone)
{
    TStringList body;
    body.SetText("line 1\nline 2");
    {
        TStandartMail m;
        // A fresh record has no body, and every text and number it holds is empty or zero.
        EXPECT_EQ(m.GetBody(), nullptr);
        EXPECT_TRUE(m.GetSender().empty() && m.GetReceiver().empty() && m.GetSubject().empty()
                    && m.GetServer().empty() && m.GetErrorText().empty() && m.GetUserAccount().empty()
                    && m.GetUserPassword().empty());
        EXPECT_EQ(m.GetProtocol(), 0);
        EXPECT_EQ(m.GetFormat(), 0);
        EXPECT_EQ(m.GetPort(), 0);
        EXPECT_EQ(m.GetSSL(), 0);
        // SetBody stores the pointer, and GetBody hands back that same address.
        m.SetBody(&body);
        EXPECT_EQ(m.GetBody(), &body);
    }
    EXPECT_EQ(body.GetText(), "line 1\r\nline 2\r\n");
}

TEST(MailsCatalogue, OneInstance)
{
    // The catalogue pointer is not null and is the same on every call.
    EXPECT_NE(MailsCatalogue(), nullptr);
    EXPECT_EQ(MailsCatalogue(), MailsCatalogue());
}

TEST(MailAddress, ListsSplitOutsideQuotesAndAngleBrackets)
{
    using V = std::vector<std::string>;
    // The text is split at any character of the second argument, but never inside double quotes or
    // angle brackets. Blanks around each piece are trimmed, and the empty pieces left by doubled
    // or trailing separators are dropped.
    EXPECT_EQ(SplitAddressList("a@x.test; b@y.test", ",;"), (V{"a@x.test", "b@y.test"}));
    EXPECT_EQ(SplitAddressList("a@x.test,b@y.test;;  ", ",;"), (V{"a@x.test", "b@y.test"}));
    EXPECT_EQ(SplitAddressList("\"Doe, John\" <jd@x.test>, b@y.test", ",;"),
              (V{"\"Doe, John\" <jd@x.test>", "b@y.test"}));
    EXPECT_EQ(SplitAddressList("<a;b@x.test>", ",;"), (V{"<a;b@x.test>"}));
    // A comma splits nothing when only ';' is given as a separator.
    EXPECT_EQ(SplitAddressList("a@x.test, b@y.test", ";"), (V{"a@x.test, b@y.test"}));
    EXPECT_TRUE(SplitAddressList("  ", ",;").empty());
}

TEST(MailAddress, OnlyWhatCouldInjectIsRefused)
{
    struct Case {
        const char* piece;
        bool ok;
        const char* display;
        const char* address;
    } cases[] = {
        {"a@x.test", true, "", "a@x.test"},
        {"<a@x.test>", true, "", "a@x.test"},
        {"Ann Lee <ann@x.test>", true, "Ann Lee", "ann@x.test"},
        {"\"Doe, John\" <jd@x.test>", true, "Doe, John", "jd@x.test"},
        {"\"Ann Lee\\\\\" <a@x.test>", true, "Ann Lee\\", "a@x.test"},
        {"\"Ann \\\"the\\\" Lee\" <a@x.test>", true, "Ann \"the\" Lee", "a@x.test"},
        {"first.last+tag@sub.x-y.test", true, "", "first.last+tag@sub.x-y.test"},
        {"-oi@x.test", true, "", "-oi@x.test"},
        {"a@x.test\t", true, "", "a@x.test"},
        // Whether these exist is the server's to say.
        {"postmaster", true, "", "postmaster"},
        {"Post Master <postmaster>", true, "Post Master", "postmaster"},
        {"user@m\xC3\xBCller.test", true, "", "user@m\xC3\xBCller.test"},
        {"J\xC3\xBCrgen <j\xC3\xBCrgen@x.test>", true, "J\xC3\xBCrgen", "j\xC3\xBCrgen@x.test"},
        {"a@x_y.test", true, "", "a@x_y.test"},
        {"-C/dev/null", true, "", "-C/dev/null"},
        // What could end the address early, add a line or a second address.
        {"", false, "", ""},
        {"no address", false, "", ""},
        {"a@x.test\r\nRCPT TO:<e@evil.test>", false, "", ""},
        {"a@x.test>\r\nX: y", false, "", ""},
        {"a\nb@x.test", false, "", ""},
        {"a\x01@x.test", false, "", ""},
        {"a\x7f@x.test", false, "", ""},
        {"a b@x.test", false, "", ""},
        {"a@x.test b@y.test", false, "", ""},
        {"<a@x.test> trailing", false, "", ""},
        {"<a@x.test> NOTIFY=NEVER", false, "", ""},
        {"a@@x.test", false, "", ""},
        {"a@x.test@y.test", false, "", ""},
        {"a,b@x.test", false, "", ""},
        {"<a:b@x.test>", false, "", ""},
        {"a\"b@x.test", false, "", ""},
        {"<a(b)@x.test>", false, "", ""},
        {"<[a]@x.test>", false, "", ""},
        {"<a\\b@x.test>", false, "", ""},
        {"<>", false, "", ""},
        {"\"unterminated <a@x.test>", false, "", ""},
        {"\"unterminated\\\" <a@x.test>", false, "", ""},
        {"Ann <Lee> <a@x.test>", false, "", ""},
    };
    for (const auto& c : cases) {
        TMailbox box;
        EXPECT_EQ(ParseMailbox(c.piece, box), c.ok) << c.piece;
        // Display and Address are compared only for accepted pieces; after a refusal the box is
        // not checked.
        if (c.ok) {
            EXPECT_EQ(box.Display, c.display) << c.piece;
            EXPECT_EQ(box.Address, c.address) << c.piece;
        }
    }
}
