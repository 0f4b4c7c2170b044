/*
 * Splits address lists and reads single mailboxes, refusing any address or name that could break
 * out of the header line or SMTP command it is written into. It also cleans outside text for
 * headers and messages. SplitAddressList only cuts the text; ParseMailbox then judges each piece,
 * using IsSafeMailAddress for the address part.
 */
#include "platform/mail/MailAddress.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s)
{
    // Blanks, tabs, CR and LF are cut from both ends; a string of nothing else gives an empty
    // result.
    std::size_t b = 0, e = s.size();
    while (b < e && (IsBlank(s[b]) || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (IsBlank(s[e - 1]) || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Nothing in the address can end it early, start a second one or break the
// line it is written on.
bool IsSafeMailAddress(const std::string& a)
{
    if (a.empty()) return false;
    std::size_t ats = 0;
    for (const char c : a) {
        if (IsControl((unsigned char)c) || c == ' ') return false;
        if (std::string("()<>,;:\\\"[]").find(c) != std::string::npos) return false;
        // A second '@' refuses the address: "a@b@c" fails, while "postmaster", with none, passes.
        if (c == '@' && ++ats > 1) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> SplitAddressList(const std::string& text, const std::string& separators)
{
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    // Depth of open '<'; a stray '>' with none open is kept as text, so the depth never goes
    // negative.
    int angle = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            cur += c;
            // Inside quotes a backslash takes the next character as it is, so an escaped quote
            // does not end the quoted part.
            if (c == '\\' && i + 1 < text.size()) cur += text[++i];
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') { quoted = true; cur += c; continue; }
        if (c == '<') ++angle;
        else if (c == '>' && angle > 0) --angle;
        // Separators count only outside quotes and brackets. With ",", the text "\"Doe, J\" <j@x>,
        // k@y" gives two pieces.
        if (angle == 0 && separators.find(c) != std::string::npos) {
            std::string t = Trim(cur);
            if (!t.empty()) out.push_back(t);
            cur.clear();
            continue;
        }
        cur += c;
    }
    std::string t = Trim(cur);
    if (!t.empty()) out.push_back(t);
    return out;
}

bool ParseMailbox(const std::string& piece, TMailbox& out)
{
    const std::string p = Trim(piece);
    for (unsigned char c : p)
        if (IsControl(c) && c != '\t') return false;   // a tab only in the display name
    // From here on, a refused piece leaves out empty rather than holding an earlier mailbox.
    out = TMailbox{};
    // The address sits in the last <...> outside quotes, when there is one.
    std::size_t lt = std::string::npos;
    bool quoted = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (quoted && p[i] == '\\') ++i;   // a quoted pair: "\\" or "\""
        else if (p[i] == '"') quoted = !quoted;
        else if (!quoted && p[i] == '<') lt = i;
    }
    // An unclosed quote refuses the piece.
    if (quoted) return false;
    if (lt == std::string::npos) {
        if (!IsSafeMailAddress(p)) return false;
        out.Address = p;
        return true;
    }
    const std::size_t gt = p.find('>', lt);
    // The '>' must be the last character, so "Name <a@b> x" is refused.
    if (gt == std::string::npos || gt + 1 != p.size()) return false;
    const std::string addr = p.substr(lt + 1, gt - lt - 1);
    if (!IsSafeMailAddress(addr)) return false;
    std::string display = Trim(p.substr(0, lt));
    if (display.size() >= 2 && display.front() == '"' && display.back() == '"') {
        std::string unq;
        for (std::size_t i = 1; i + 1 < display.size(); ++i) {
            // A backslash is dropped and the character after it kept, unless only the closing
            // quote follows, in which case the backslash stays.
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
        if (IsControl((unsigned char)c) && c != '\t') c = ' ';
    return out;
}

std::string PrintableForMessage(const std::string& text, std::size_t limit)
{
    std::string out = text.substr(0, limit);
    // Every control character, tab and line breaks included, becomes '?', so the echo stays on one
    // line.
    for (char& c : out)
        if (IsControl((unsigned char)c)) c = '?';
    return out;
}
