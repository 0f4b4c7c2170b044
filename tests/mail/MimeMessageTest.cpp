// The one message writer of the SMTP senders and the local mail system:
// header lines folded, texts encoded, body parts declared. That servers and
// mail readers take the result is shown against the real test server in
// SmtpSendTest and MapiSendTest.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mail/MailAddress.h"
#include "platform/mail/MimeMessage.h"
#include "tests/mail/HeaderDecoding.h"

namespace {

using namespace headerdecoding;

// The "+ 2" keeps the CRLF that ends the last header line but drops the empty line. When there is
// no "\r\n\r\n", npos + 2 wraps round to 1 and only the first character is returned.
std::string HeaderBlock(const std::string& message) { return message.substr(0, message.find("\r\n\r\n") + 2); }

// Splits at CRLF only, so a bare "\n" or "\r" stays inside its line. A trailing CRLF adds no empty
// line, so "a\r\nb\r\n" gives {"a", "b"}, and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        // When no CRLF is left, end is the text's size, so start moves past it and the loop ends.
        start = end + 2;
    }
    return out;
}

// The unfolded header field of that name ("Subject: ..."), empty when absent.
std::string Field(const std::string& message, const std::string& name)
{
    // Only the header block is searched, so body lines that look like fields never match. The name
    // must be followed directly by ':' at the start of a line, and the first such line is
    // returned.
    for (const std::string& line : Lines(Unfold(HeaderBlock(message))))
        if (line.rfind(name + ":", 0) == 0) return line;
    return "";
}

// Copies of s are appended until the length is reached, and the result is then cut to exactly
// totalLength, so Repeat("ab", 5) gives "ababa". s must not be empty when totalLength is above
// zero, or the loop never ends.
std::string Repeat(const std::string& s, std::size_t totalLength)
{
    std::string out;
    while (out.size() < totalLength) out += s;
    return out.substr(0, totalLength);
}

std::vector<TMailbox> Addresses(int count)
{
    std::vector<TMailbox> out;
    // The mailboxes have no display names and are numbered from recipient0 up to count - 1; a
    // count of zero or less gives none.
    for (int i = 0; i < count; ++i) out.push_back({"", "recipient" + std::to_string(i) + "@example.test"});
    return out;
}

// Only the senders, reply-to list, recipients and subject are set; every other member keeps its
// default.
TMimeMessage Message(std::vector<TMailbox> from, std::vector<TMailbox> replyTo, std::vector<TMailbox> to,
                     const std::string& subject)
{
    TMimeMessage m;
    m.From = std::move(from);
    m.ReplyTo = std::move(replyTo);
    m.To = std::move(to);
    m.Subject = subject;
    return m;
}

}  // namespace

// Each case writes a whole message, checks every header line against the folding rules, and then
// reads back the one field named in the case.
TEST(MimeMessage, HeaderLinesAreFoldedAtBlanksOrEncoded)
{
    const std::string words = Repeat("Lorem ipsum dolor sit amet, ", 1200);
    const std::string run = Repeat("0123456789", 1200);
    const std::string german = Repeat("Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln ", 1200);
    const std::string longName = Repeat("Accounts Receivable Department ", 300);
    struct Case {
        const char* what;
        TMimeMessage message;
        const char* field;
        // An empty unfolded text means the field's text is not compared, only its encoding.
        std::string unfolded;   // the field read back, when it goes out plain
        bool encoded;           // else: the field goes out as encoded words
    } cases[] = {
        {"short subject", Message({}, {}, {}, "Plain subject"), "Subject", "Subject: Plain subject", false},
        {"empty subject", Message({}, {}, {}, ""), "Subject", "Subject: ", false},
        {"line breaks in the subject", Message({}, {}, {}, "Hi\r\nBcc: x@example.test"), "Subject",
         "Subject: Hi  Bcc: x@example.test", false},
        {"1200 characters with blanks", Message({}, {}, {}, words), "Subject", "Subject: " + words, false},
        // Folded only before a single blank: some readers read a line break
        // and the blanks after it as one blank.
        {"a padded column", Message({}, {}, {}, "Invoice 42" + std::string(60, ' ') + "due 2024-01-31"), "Subject",
         "Subject: Invoice 42" + std::string(60, ' ') + "due 2024-01-31", false},
        {"runs of blanks between every word", Message({}, {}, {}, Repeat("word    ", 400)), "Subject", "", true},
        {"a run that fits a line", Message({}, {}, {}, "a " + std::string(77, 'x')), "Subject",
         "Subject: a " + std::string(77, 'x'), false},
        {"a run one longer", Message({}, {}, {}, "a " + std::string(78, 'x')), "Subject", "", true},
        {"1200 characters without a blank", Message({}, {}, {}, run), "Subject", "", true},
        {"not ASCII", Message({}, {}, {}, "Caf\xC3\xA9"), "Subject", "Subject: =?UTF-8?B?Q2Fmw6k=?=", true},
        {"not UTF-8", Message({}, {}, {}, "Caf\xE9"), "Subject", "Subject: =?UTF-8?B?Q2Fm77+9?=", true},
        {"long, not ASCII", Message({}, {}, {}, german), "Subject", "", true},
        // Quoted strings of a line each: readers read the blank between two as one blank.
        {"long display name", Message({{longName, "ar@example.test"}}, {}, {}, "s"), "From", "", false},
        {"long reply-to name", Message({}, {{longName, "ar@example.test"}}, {}, "s"), "Reply-To", "", false},
        {"1000 blanks in a display name", Message({{"a" + std::string(1000, ' ') + "b", "a@example.test"}}, {}, {}, "s"),
         "From", "", false},
        {"tabs in a display name", Message({{"Ann\tLee", "a@example.test"}}, {}, {}, "s"), "From",
         "From: \"Ann\tLee\" <a@example.test>", false},
        {"display name that looks encoded", Message({{"=?UTF-8?B?SGVsbG8=?=", "a@example.test"}}, {}, {}, "s"),
         "From", "From: =?UTF-8?B?PT9VVEYtOD9CP1NHVnNiRzg9Pz0=?= <a@example.test>", true},
        // Texts that would not read back as they stand, or would leave a
        // line over 78 where encoded words fold.
        {"1000 blanks", Message({}, {}, {}, "a" + std::string(1000, ' ') + "b"), "Subject", "", true},
        {"1000 blanks at the end", Message({}, {}, {}, "a" + std::string(1000, ' ')), "Subject", "", true},
        {"1000 tabs", Message({}, {}, {}, "a" + std::string(1000, '\t') + "b"), "Subject", "", true},
        {"one tab", Message({}, {}, {}, "a\tb"), "Subject", "Subject: =?UTF-8?B?YQli?=", true},
        {"a blank in front", Message({}, {}, {}, " a"), "Subject", "Subject: =?UTF-8?B?IGE=?=", true},
        {"looks like an encoded word", Message({}, {}, {}, "=?UTF-8?B?SGVsbG8=?="), "Subject",
         "Subject: =?UTF-8?B?PT9VVEYtOD9CP1NHVnNiRzg9Pz0=?=", true},
        {"a first word of 70", Message({}, {}, {}, std::string(70, 'x') + " y"), "Subject", "", true},
        {"a first word of 69", Message({}, {}, {}, std::string(69, 'x') + " y"), "Subject",
         "Subject: " + std::string(69, 'x') + " y", false},
        {"display name not ASCII", Message({{german, "k@example.test"}}, {}, {}, "s"), "From", "", true},
        {"display name with quotes", Message({{"Ann \"the\" Lee\\", "a@example.test"}}, {}, {}, "s"), "From",
         "From: \"Ann \\\"the\\\" Lee\\\\\" <a@example.test>", false},
        {"many recipients", Message({}, {}, Addresses(40), "s"), "To", "", false},
    };
    for (const auto& c : cases) {
        const std::string text = WriteMime(c.message);
        const std::string headers = HeaderBlock(text);
        for (const std::string& line : Lines(headers)) {
            // A line holding an encoded word may have at most 76 characters; any other line may
            // have 78.
            EXPECT_LE(line.size(), line.find("=?UTF-8?B?") != std::string::npos ? 76u : 78u) << c.what << ": " << line;
            // Because Lines keeps empty lines inside the block, this also refuses an empty header
            // line, as well as one of blanks only.
            EXPECT_NE(line.find_first_not_of(' '), std::string::npos) << c.what << ": a blank line";
            // A line that starts with two blanks shows that a fold was put before a run of blanks,
            // which readers may shorten to one blank.
            EXPECT_NE(line.rfind("  ", 0), 0u) << c.what << ": a fold before a run of blanks: " << line;
            EXPECT_NE(line.rfind(" \t", 0), 0u) << c.what << ": a fold before a tab: " << line;
        }
        const std::string field = Field(text, c.field);
        // ASSERT ends the test at the first case whose field is missing, since the checks after it
        // would read an empty text.
        ASSERT_FALSE(field.empty()) << c.what;
        if (!c.unfolded.empty()) {
            EXPECT_EQ(field, c.unfolded) << c.what;
        }
        EXPECT_EQ(field.find("=?UTF-8?B?") != std::string::npos, c.encoded) << c.what << ": " << field;
        // Encoded words hold at most 75 characters each.
        for (std::size_t p = field.find("=?"); p != std::string::npos; p = field.find("=?", p + 2)) {
            // The search for "?=" starts 10 characters on, past the "=?UTF-8?B?" lead. The length
            // runs from the opening '=' to the closing '=' inclusive, and the next search begins
            // after this word.
            const std::size_t end = field.find("?=", p + 10);
            ASSERT_NE(end, std::string::npos) << c.what;
            EXPECT_LE(end + 2 - p, 75u) << c.what;
            p = end;
        }
    }

    // The recipients as a list, separated by commas.
    std::string expected = "To:";
    for (const TMailbox& m : Addresses(40)) expected += " " + m.Address + ",";
    expected.pop_back();
    EXPECT_EQ(Field(WriteMime(Message({}, {}, Addresses(40), "s")), "To"), expected);
}

// Each body type and text is written both as a single part and inside multipart/alternative. An
// ASCII text stays 7bit unless a line is too long: the 1000-character line keeps us-ascii but goes
// quoted-printable. A text that is not ASCII is declared UTF-8 and goes quoted-printable.
TEST(MimeMessage, BodyPartsDeclareTheirText)
{
    const std::string longLine(1000, 'a');
    struct Case {
        TMimeBodyType type;
        std::string body;
        const char* contentType;   // of the part; "" for none
        const char* encoding;
    } cases[] = {
        {TMimeBodyType::Plain, "Hello", "text/plain; charset=us-ascii", "7bit"},
        {TMimeBodyType::Plain, "Gr\xC3\xBC\xC3\x9F" "e", "text/plain; charset=UTF-8", "quoted-printable"},
        {TMimeBodyType::Plain, longLine, "text/plain; charset=us-ascii", "quoted-printable"},
        {TMimeBodyType::Html, "<p>Hi</p>", "text/html; charset=us-ascii", "7bit"},
        {TMimeBodyType::Html, "<p>Gr\xC3\xBC\xC3\x9F" "e</p>", "text/html; charset=UTF-8", "quoted-printable"},
        // No content type of its own, unless the text is not ASCII: a part
        // without one is read as US-ASCII.
        {TMimeBodyType::Untyped, "Hello", "", "7bit"},
        {TMimeBodyType::Untyped, "Gr\xC3\xBC\xC3\x9F" "e", "text/plain; charset=UTF-8", "quoted-printable"},
    };
    for (const bool alternative : {false, true}) {
        for (const auto& c : cases) {
            TMimeMessage m;
            m.To = Addresses(1);
            m.Alternative = alternative;
            m.BodyType = c.type;
            m.Body = c.body;
            const std::string text = WriteMime(m);
            std::string part = text;
            if (alternative) {
                EXPECT_NE(Field(text, "Content-Type").find("multipart/alternative; boundary="), std::string::npos);
                // The part starts after the first line that begins with "--": this skips the
                // "\r\n--", then the rest of that boundary line.
                part = text.substr(text.find("\r\n--") + 4);
                part = part.substr(part.find("\r\n") + 2);
            }
            const std::string type = Field(part, "Content-Type");
            // An empty contentType means the part must have no Content-Type field, which Field
            // reports as "".
            EXPECT_EQ(type, *c.contentType ? std::string("Content-Type: ") + c.contentType : "") << c.body;
            EXPECT_EQ(Field(part, "Content-Transfer-Encoding"),
                      std::string("Content-Transfer-Encoding: ") + c.encoding);
            // The 998 limit applies to every line of the whole message, body included, which the
            // 1000-character line puts to the test.
            for (const std::string& line : Lines(text)) EXPECT_LE(line.size(), 998u);
        }
    }

    // Headers only: no content headers and no body.
    TMimeMessage none;
    none.To = Addresses(1);
    none.Body = "ignored";
    const std::string text = WriteMime(none);
    EXPECT_EQ(text.find("Content-"), std::string::npos) << text;
    EXPECT_EQ(text.compare(text.size() - 4, 4, "\r\n\r\n"), 0);
    EXPECT_EQ(text.find("ignored"), std::string::npos);
}

// The Message-ID takes the part after the sender's '@' as its domain when that part is a plain
// ASCII host name. It falls back to "localhost" for a sender without a domain, a domain that is
// not ASCII, or no sender at all.
TEST(MimeMessage, MessageIdUnderTheSendersDomainWhenItIsAHostName)
{
    struct Case {
        const char* from;
        const char* domain;
    } cases[] = {{"a@quorin.test", "@quorin.test>"},
                 {"postmaster", "@localhost>"},
                 {"user@m\xC3\xBCller.test", "@localhost>"},
                 {"", "@localhost>"}};
    for (const auto& c : cases) {
        TMimeMessage m;
        if (*c.from) m.From = {{"", c.from}};
        m.MessageId = true;
        const std::string id = Field(WriteMime(m), "Message-ID");
        EXPECT_EQ(id.substr(id.rfind('@')), c.domain) << c.from;
    }
    // A default message has MessageId off, so it gets no Message-ID field.
    EXPECT_EQ(Field(WriteMime({}), "Message-ID"), "");
}

TEST(MimeMessage, BodyEncodingPieces)
{
    // Each CR and LF becomes a blank, so CRLF turns into two blanks. NormaliseLineBreaks turns
    // "\n", "\r" and "\r\n" each into one CRLF.
    EXPECT_EQ(BlankControlCharacters("a\r\nX-Evil: 1"), "a  X-Evil: 1");
    EXPECT_EQ(NormaliseLineBreaks("a\nb\rc\r\nd"), "a\r\nb\r\nc\r\nd");
    // In this case, bytes that are not ASCII and '=' are written as =XX, a '.' at the start of a
    // line becomes =2E, and a blank before a line break becomes =20, while the CRLF itself stays.
    EXPECT_EQ(QuotedPrintable("caf\xC3\xA9 =\r\n.x \r\n"), "caf=C3=A9 =3D\r\n=2Ex=20\r\n");
    // A 200-character run is broken into lines of at most 76 characters.
    for (const std::string& line : Lines(QuotedPrintable(std::string(200, 'a')))) EXPECT_LE(line.size(), 76u);
}

// Readers may decode each encoded word apart from its neighbours (RFC 2047
// section 5): each must hold whole characters, wherever the cut falls. Leads
// of every length put the cut before, inside and after characters of two,
// three and four bytes, in subjects and display names.
TEST(MimeMessage, EncodedWordsHoldWholeCharacters)
{
    const std::string scripts[] = {
        "\xC3\xA9t\xC3\xA9",                                   // Latin with accents
        "\xCE\xB1\xCE\xB2\xCE\xB3",                             // Greek
        "\xD0\x96\xD0\xB8\xD0\xB7\xD0\xBD\xD1\x8C",             // Cyrillic
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",                 // CJK
        "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89",                     // emoji
        "\xF0\x90\x8D\x88\xE6\x97\xA5\xCE\xB1" "a",             // mixed widths
    };
    for (const std::string& script : scripts) {
        // Leads of 0 to 47 'a's shift where each cut falls against the multi-byte characters that
        // follow.
        for (std::size_t lead = 0; lead < 48; ++lead) {
            // 120 copies of the script are far too long for one encoded word, which the check that
            // more than one word was found depends on.
            const std::string text = std::string(lead, 'a') + Repeat(script, 120 * script.size());
            for (const bool name : {false, true}) {
                const TMimeMessage m = name ? Message({{text, "n@example.test"}}, {}, {}, "s") : Message({}, {}, {}, text);
                const std::string field = Field(WriteMime(m), name ? "From" : "Subject");
                std::string joined;
                std::size_t words = 0;
                for (std::size_t p = field.find(kWordStart); p != std::string::npos; p = field.find(kWordStart, p)) {
                    const std::size_t start = p;
                    std::string bytes;
                    // DecodeWord moves p past the word and hands back its bytes; the message shows
                    // the text of any word it refuses.
                    ASSERT_TRUE(DecodeWord(field, p, bytes))
                        << "lead " << lead << ", word " << words << ": " << field.substr(start, p - start);
                    joined += bytes;
                    ++words;
                }
                EXPECT_GT(words, 1u);
                // Only decoded bytes are joined, so this also proves that the leading 'a's went
                // out inside encoded words, and that the words in order give back the original
                // bytes exactly.
                EXPECT_EQ(joined, text) << "lead " << lead;
            }
        }
    }
}
