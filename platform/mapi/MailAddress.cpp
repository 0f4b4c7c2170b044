/*
 * Parses mail address lists and builds small pieces of message text: encoded header words,
 * quoted-printable bodies, CR LF line breaks and a Date value. SplitAddressList cuts a list into
 * pieces, ParseMailbox reads each piece, and ParseMailbox relies on IsPlainMailAddress for the
 * address itself. The encoders are independent helpers over std::string, and no call keeps state
 * between calls.
 */
#include "platform/mapi/MailAddress.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s)
{
    // Strips blanks, CR and LF from both ends; an all-blank string gives an empty result because b
    // reaches e.
    std::size_t b = 0, e = s.size();
    while (b < e && (IsBlank(s[b]) || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (IsBlank(s[e - 1]) || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::string& in)
{
    std::string out;
    std::size_t i = 0;
    // Each full group of three bytes becomes four 6-bit indexes; for "Man", v is 0x4D616E, which
    // splits into 19, 22, 5 and 46.
    while (i + 2 < in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += kBase64[v >> 18 & 63]; out += kBase64[v >> 12 & 63];
        out += kBase64[v >> 6 & 63]; out += kBase64[v & 63];
        i += 3;
    }
    // One leftover byte gives two characters and "==", two leftover bytes give three characters
    // and "="; empty input gives empty output.
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += kBase64[v >> 18 & 63]; out += kBase64[v >> 12 & 63]; out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += kBase64[v >> 18 & 63]; out += kBase64[v >> 12 & 63];
        out += kBase64[v >> 6 & 63]; out += '=';
    }
    return out;
}

}  // namespace

std::vector<std::string> SplitAddressList(const std::string& text, const std::string& separators)
{
    std::vector<std::string> out;
    std::string cur;
    // A separator counts only outside quotes and at angle depth 0. Inside quotes, a backslash
    // copies the next character, so an escaped quote does not end the quoted part.
    bool quoted = false;
    int angle = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            cur += c;
            if (c == '\\' && i + 1 < text.size()) cur += text[++i];
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') { quoted = true; cur += c; continue; }
        // A '>' at depth 0 is ignored, so the depth never goes negative; "A <a@x>, \"B, C\" <b@y>"
        // with separator "," gives two pieces.
        if (c == '<') ++angle;
        else if (c == '>' && angle > 0) --angle;
        if (angle == 0 && separators.find(c) != std::string::npos) {
            std::string t = Trim(cur);
            if (!t.empty()) out.push_back(t);
            cur.clear();
            continue;
        }
        cur += c;
    }
    // The last piece has no separator after it, so it is flushed here.
    std::string t = Trim(cur);
    if (!t.empty()) out.push_back(t);
    return out;
}

bool IsPlainMailAddress(const std::string& a)
{
    // The last '@' splits the local part from the domain; an earlier '@' stays in the local part
    // and is rejected below. A missing '@', an '@' at either end, or more than 320 bytes fails.
    const std::size_t at = a.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 >= a.size() || a.size() > 320)
        return false;
    for (std::size_t i = 0; i < at; ++i) {
        const unsigned char c = (unsigned char)a[i];
        if (IsControl(c) || c == ' ' || c >= 0x80) return false;
        if (std::string("()<>,;:\\\"[]@").find((char)c) != std::string::npos) return false;
    }
    // find returns npos when there is no "..", and npos is never below at, so only a double dot in
    // the local part fails here.
    if (a[0] == '.' || a[at - 1] == '.' || a.find("..") < at) return false;
    const std::string domain = a.substr(at + 1);
    // The domain is never empty because at + 1 < size, so front and back are in range. The domain
    // may not start with '.' or '-', end with '.', or hold an empty label.
    if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string::npos
        || domain.front() == '-')
        return false;
    for (unsigned char c : domain) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                        || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool ParseMailbox(const std::string& piece, TMailbox& out)
{
    const std::string p = Trim(piece);
    // A control character anywhere, line breaks included, fails before out is touched.
    for (unsigned char c : p)
        if (IsControl(c)) return false;
    // From here on out is assigned only on success, so a later failure leaves it empty.
    out = TMailbox{};
    // The address sits in the last <...> outside quotes, when there is one.
    std::size_t lt = std::string::npos;
    bool quoted = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        // A quote after a backslash does not toggle quoting. lt ends at the last '<' outside
        // quotes.
        if (p[i] == '"' && (i == 0 || p[i - 1] != '\\')) quoted = !quoted;
        else if (!quoted && p[i] == '<') lt = i;
    }
    if (quoted) return false;
    if (lt == std::string::npos) {
        if (!IsPlainMailAddress(p)) return false;
        out.Address = p;
        return true;
    }
    const std::size_t gt = p.find('>', lt);
    // '>' must be the last character, so "Name <a@b> x" fails.
    if (gt == std::string::npos || gt + 1 != p.size()) return false;
    const std::string addr = p.substr(lt + 1, gt - lt - 1);
    if (!IsPlainMailAddress(addr)) return false;
    std::string display = Trim(p.substr(0, lt));
    // A quoted display name loses its outer quotes and each escaping backslash; an unquoted name
    // holding '<', '>' or '"' fails.
    if (display.size() >= 2 && display.front() == '"' && display.back() == '"') {
        std::string unq;
        for (std::size_t i = 1; i + 1 < display.size(); ++i) {
            // The i + 2 bound keeps a backslash that sits just before the closing quote as a
            // literal character.
            if (display[i] == '\\' && i + 2 < display.size()) ++i;
            unq += display[i];
        }
        display = unq;
    } else if (display.find_first_of("<>\"") != std::string::npos) {
        return false;
    }
    out.Display = display;
    out.Address = addr;
    return true;
}

bool IsAscii(const std::string& text)
{
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

std::string BlankControlCharacters(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (IsControl((unsigned char)c)) c = ' ';
    return out;
}

std::string PrintableForMessage(const std::string& text, std::size_t limit)
{
    // The text is cut to limit bytes first, so the cut may fall inside a UTF-8 character.
    std::string out = text.substr(0, limit);
    for (char& c : out)
        if (IsControl((unsigned char)c)) c = '?';
    return out;
}

std::string EncodeHeaderText(const std::string& text)
{
    if (IsAscii(text)) return text;
    // Encoded words of at most 45 input bytes each, cut at whole UTF-8 characters.
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = std::min<std::size_t>(45, text.size() - i);
        while (n > 0 && i + n < text.size() && ((unsigned char)text[i + n] & 0xC0) == 0x80) --n;
        if (n == 0) n = std::min<std::size_t>(45, text.size() - i);
        // Each encoded word after the first starts a folded line (CR LF and a blank). A 45-byte
        // chunk gives 60 base64 characters plus 12 of wrapping.
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + Base64(text.substr(i, n)) + "?=";
        i += n;
    }
    return out;
}

std::string QuotedPrintable(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t col = 0;
    // A soft break "=\r\n" goes before any piece that would pass column 75. Pieces are never
    // split, so an "=XX" escape stays whole.
    auto put = [&](const std::string& s) {
        if (col + s.size() > 75) { out += "=\r\n"; col = 0; }
        out += s;
        col += s.size();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = (unsigned char)text[i];
        // CR LF is copied as a hard break; a lone CR or LF is below 33 and is escaped.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "\r\n"; col = 0; ++i;
            continue;
        }
        // A blank or tab is escaped at the end of a line, '=' is always escaped, and '.' is
        // escaped only at column 0, so ".\r\n" becomes "=2E\r\n".
        const bool lineEnd = (i + 1 == text.size()) || text[i + 1] == '\r';
        const bool literal = (c >= 33 && c <= 126 && c != '=' && c != '.')
                             || ((c == ' ' || c == '\t') && !lineEnd)
                             || (c == '.' && col != 0);
        if (literal) put(std::string(1, (char)c));
        else put(std::string{'=', hex[c >> 4], hex[c & 15]});
    }
    return out;
}

bool HasLongLine(const std::string& text)
{
    std::size_t len = 0;
    for (char c : text) {
        // Either CR or LF resets the count, so CR LF counts as one break.
        if (c == '\r' || c == '\n') len = 0;
        else if (++len > 998) return true;
    }
    return false;
}

std::string NormaliseLineBreaks(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Bare CR, bare LF and CR LF each become one CR LF, so "a\r\r\nb" becomes "a\r\n\r\nb".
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

std::string MailDateNow()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // The broken-down time is UTC, which is why the zone is fixed at +0000. tm_wday (0-6) and
    // tm_mon (0-11) index the tables directly.
    gmtime_r(&t, &tm);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}
