#include "platform/mail/MimeMessage.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>

#include "platform/mail/Base64.h"
#include "platform/text/CodePage.h"

namespace {

// Header lines are broken before a blank once they would pass this length,
// or kEncodedWordLine for a line that holds an encoded word (RFC 2047).
constexpr std::size_t kFoldAt = 78;
constexpr std::size_t kEncodedWordLine = 76;
// Text bytes per encoded word: "=?UTF-8?B?" + 52 + "?=" is 64 characters, so
// even "Reply-To: " and one encoded word stay within kEncodedWordLine.
constexpr std::size_t kEncodedWordBytes = 39;
const char kEncodedWordStart[] = "=?UTF-8?B?";

// A header value as pieces, each starting with the blanks before it (the
// first with the one after the colon). A line may be broken before any piece
// that holds more than blanks, but the first: in an address list the first
// too, as readers drop the blanks in front of a list but keep those in front
// of a subject.
using TPieces = std::vector<std::string>;

std::string HeaderLine(const std::string& name, const TPieces& pieces, bool addressList = false)
{
    std::string out = name + ":";
    std::size_t column = out.size();
    bool lineHasWord = false;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string& p = pieces[i];
        const bool pieceHasWord = p.find(kEncodedWordStart) != std::string::npos;
        const bool breakable = (i > 0 || addressList) && p.find_first_not_of(' ') != std::string::npos;
        if (breakable && column + p.size() > (lineHasWord || pieceHasWord ? kEncodedWordLine : kFoldAt)) {
            out += "\r\n";
            column = 0;
            lineHasWord = false;
        }
        out += p;
        column += p.size();
        lineHasWord = lineHasWord || pieceHasWord;
    }
    return out + "\r\n";
}

// " " + text cut before every single blank between two words: "a b  c d"
// gives " a", " b  c", " d". Some readers take a line break and all the
// blanks after it as one blank, so a line never starts with more than one.
TPieces Words(const std::string& text)
{
    const std::string s = " " + text;
    TPieces out;
    std::size_t start = 0;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        if (s[i] == ' ' && s[i - 1] != ' ' && s[i + 1] != ' ') {
            out.push_back(s.substr(start, i - start));
            start = i;
        }
    }
    out.push_back(s.substr(start));
    return out;
}

// True when the pieces, written after "name:", leave no line over kFoldAt.
bool FoldsWithin(const std::string& name, const TPieces& pieces)
{
    const std::string text = HeaderLine(name, pieces);
    std::size_t start = 0;
    for (std::size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
        if (end - start > kFoldAt) return false;
        start = end + 2;
    }
    return true;
}

// Text that readers could only misread outside encoded words: not ASCII, or
// holding "=?" (readers would decode what looks like an encoded word).
bool NeedsEncodedWords(const std::string& text)
{
    return !IsAscii(text) || text.find("=?") != std::string::npos;
}

// The header's text: control characters as blanks, and what is not UTF-8 as
// U+FFFD, as every reader would show it.
std::string HeaderText(const std::string& text) { return SanitizeCodePage(BlankControlCharacters(text)); }

// The whole text as encoded words, each cut at a whole UTF-8 character.
// Readers join adjacent encoded words without the blanks between them, and
// keep blanks and tabs inside them.
TPieces EncodedWords(const std::string& text)
{
    TPieces out;
    std::size_t i = 0;
    do {
        std::size_t n = std::min(kEncodedWordBytes, text.size() - i);
        while (n > 0 && i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) --n;
        if (n == 0) n = std::min(kEncodedWordBytes, text.size() - i);
        out.push_back(" " + std::string(kEncodedWordStart) + Base64Encode(text.substr(i, n)) + "?=");
        i += n;
    } while (i < text.size());
    return out;
}

// Unstructured text (the subject): folded at single blanks when it reads back
// as written and every line stays within kFoldAt, else encoded words.
TPieces TextPieces(const std::string& text)
{
    const std::string t = HeaderText(text);
    if (t.empty()) return {" "};
    // Outside encoded words readers drop the blanks after the colon and may
    // give tabs back as blanks.
    const bool plain = !NeedsEncodedWords(t) && t.front() != ' ' && t.find('\t') == std::string::npos;
    const TPieces words = Words(t);
    if (plain && FoldsWithin("Subject", words)) return words;
    return EncodedWords(t);
}

// A display name as quoted strings, each a line's worth: a blank of the name
// closes one and opens the next, as readers read the blank between two
// quoted strings as one blank. Readers keep blanks and tabs inside quoted
// strings, where they drop runs of them inside encoded words. Empty when a
// stretch without blanks is too long for a line.
TPieces QuotedPieces(const std::string& display)
{
    // " \"...\"" on a line of its own within kFoldAt.
    constexpr std::size_t kQuotedMax = kFoldAt - 3;
    auto quote = [](const std::string& s) {
        std::string out;
        for (const char c : s) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out;
    };
    TPieces out;
    std::string current;
    bool first = true;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = display.find(' ', start);
        if (end == std::string::npos) end = display.size();
        const std::string field = quote(display.substr(start, end - start));
        if (field.size() > kQuotedMax) return {};
        if (first) {
            current = field;
            first = false;
        } else if (current.size() + 1 + field.size() <= kQuotedMax) {
            current += " " + field;
        } else {
            out.push_back(" \"" + current + "\"");
            current = field;
        }
        if (end == display.size()) break;
        start = end + 1;
    }
    out.push_back(" \"" + current + "\"");
    return out;
}

// A display name: quoted strings when it reads back as written, else
// encoded words.
TPieces PhrasePieces(const std::string& display)
{
    const std::string t = HeaderText(display);
    if (!NeedsEncodedWords(t)) {
        TPieces quoted = QuotedPieces(t);
        if (!quoted.empty()) return quoted;
    }
    return EncodedWords(t);
}

TPieces MailboxListPieces(const std::vector<TMailbox>& list)
{
    TPieces out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const TMailbox& m = list[i];
        if (m.Display.empty()) {
            out.push_back(" " + m.Address);
        } else {
            const TPieces phrase = PhrasePieces(m.Display);
            out.insert(out.end(), phrase.begin(), phrase.end());
            out.push_back(" <" + m.Address + ">");
        }
        if (i + 1 < list.size()) out.back() += ",";
    }
    return out;
}

bool HasLongLine(const std::string& text)
{
    std::size_t len = 0;
    for (const char c : text) {
        if (c == '\r' || c == '\n') len = 0;
        else if (++len > 998) return true;
    }
    return false;
}

std::string MailDateNow()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

unsigned long long RandomNumber()
{
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng();
}

// The sender's domain when it is a plain host name, else localhost.
std::string MessageIdDomain(const std::vector<TMailbox>& from)
{
    if (from.empty()) return "localhost";
    const std::string& a = from.front().Address;
    const std::size_t at = a.rfind('@');
    if (at == std::string::npos || at + 1 == a.size()) return "localhost";
    const std::string domain = a.substr(at + 1);
    for (const char c : domain) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                        || c == '.';
        if (!ok) return "localhost";
    }
    return domain;
}

// Content headers, blank line and the text of the one body part.
std::string BodyPart(TMimeBodyType type, const std::string& body)
{
    std::string text = NormaliseLineBreaks(body);
    const bool ascii = IsAscii(text);
    const bool qp = !ascii || HasLongLine(text);
    const std::string charset = ascii ? "us-ascii" : "UTF-8";
    std::string part;
    if (type == TMimeBodyType::Plain) part += "Content-Type: text/plain; charset=" + charset + "\r\n";
    if (type == TMimeBodyType::Html) part += "Content-Type: text/html; charset=" + charset + "\r\n";
    if (type == TMimeBodyType::Untyped && !ascii) part += "Content-Type: text/plain; charset=UTF-8\r\n";
    part += std::string("Content-Transfer-Encoding: ") + (qp ? "quoted-printable" : "7bit") + "\r\n";
    part += "\r\n";
    part += qp ? QuotedPrintable(text) : text;
    if (part.compare(part.size() - 2, 2, "\r\n") != 0) part += "\r\n";
    return part;
}

}  // namespace

std::string WriteMime(const TMimeMessage& m)
{
    std::string out;
    if (!m.From.empty()) out += HeaderLine("From", MailboxListPieces(m.From), true);
    if (!m.ReplyTo.empty()) out += HeaderLine("Reply-To", MailboxListPieces(m.ReplyTo), true);
    if (!m.To.empty()) out += HeaderLine("To", MailboxListPieces(m.To), true);
    out += HeaderLine("Subject", TextPieces(m.Subject));
    out += "Date: " + MailDateNow() + "\r\n";
    if (m.MessageId) {
        char id[40];
        std::snprintf(id, sizeof id, "%016llx.%016llx", RandomNumber(), RandomNumber());
        out += std::string("Message-ID: <") + id + "@" + MessageIdDomain(m.From) + ">\r\n";
    }
    out += "MIME-Version: 1.0\r\n";
    if (m.BodyType == TMimeBodyType::None) return out + "\r\n";
    if (!m.Alternative) return out + BodyPart(m.BodyType, m.Body);

    char boundary[48];
    std::snprintf(boundary, sizeof boundary, "=_Quorin_%016llx", RandomNumber());
    out += std::string("Content-Type: multipart/alternative; boundary=\"") + boundary + "\"\r\n";
    out += "\r\n";
    out += std::string("--") + boundary + "\r\n";
    out += BodyPart(m.BodyType, m.Body);
    out += std::string("--") + boundary + "--\r\n";
    return out;
}

std::string QuotedPrintable(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t col = 0;
    auto put = [&](const std::string& s) {
        if (col + s.size() > 75) {
            out += "=\r\n";
            col = 0;
        }
        out += s;
        col += s.size();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = (unsigned char)text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "\r\n";
            col = 0;
            ++i;
            continue;
        }
        const bool lineEnd = (i + 1 == text.size()) || text[i + 1] == '\r';
        const bool literal = (c >= 33 && c <= 126 && c != '=' && c != '.')
                             || ((c == ' ' || c == '\t') && !lineEnd)
                             || (c == '.' && col != 0);
        if (literal) put(std::string(1, (char)c));
        else put(std::string{'=', hex[c >> 4], hex[c & 15]});
    }
    return out;
}

std::string NormaliseLineBreaks(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}
