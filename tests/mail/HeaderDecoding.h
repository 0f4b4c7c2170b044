#pragma once
// Reading back the header fields that the message writer makes, by the rules
// of RFC 5322 (unfolding, quoted strings) and RFC 2047 (encoded words, each
// decoded on its own): for the writer's unit tests and its fuzz target.

#include <string>

namespace headerdecoding {

// RFC 5322 unfolding: a line break followed by a blank is removed, the blank stays.
inline std::string Unfold(const std::string& header)
{
    std::string out;
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header.compare(i, 3, "\r\n ") == 0) {
            ++i;
            continue;
        }
        out += header[i];
    }
    return out;
}

// Base64 to bytes; false on a character outside the alphabet or bad padding.
inline bool Base64Decode(const std::string& text, std::string& out)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return false;
    out.clear();
    unsigned bits = 0, count = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        const std::size_t v = alphabet.find(c);
        if (v == std::string::npos || padding > 0) return false;
        bits = (bits << 6) | unsigned(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xFF);
        }
    }
    return padding <= 2;
}

// Strict UTF-8: no cut sequence, no stray continuation byte, no overlong form,
// no surrogate, nothing above U+10FFFF.
inline bool IsWholeUtf8(const std::string& bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char c = bytes[i];
        const std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > bytes.size()) return false;
        unsigned long cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
        }
        const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

const char kWordStart[] = "=?UTF-8?B?";

// The encoded word at `at` ("=?UTF-8?B?...?="), decoded; `at` moves past it.
// False when it is cut short or does not decode on its own as strict UTF-8.
inline bool DecodeWord(const std::string& text, std::size_t& at, std::string& out)
{
    if (text.compare(at, sizeof kWordStart - 1, kWordStart) != 0) return false;
    const std::size_t start = at + sizeof kWordStart - 1;
    const std::size_t end = text.find("?=", start);
    if (end == std::string::npos) return false;
    at = end + 2;
    return Base64Decode(text.substr(start, end - start), out) && IsWholeUtf8(out);
}

// An unstructured field's value as written after the colon (unfolded): the
// blank after the colon dropped, encoded words decoded and the blanks between
// two of them dropped. False on an encoded word that does not decode.
inline bool DecodeText(const std::string& value, std::string& out)
{
    out.clear();
    std::size_t i = value.compare(0, 1, " ") == 0 ? 1 : 0;
    bool afterWord = false;
    while (i < value.size()) {
        const std::size_t blanks = value.find_first_not_of(" \t", i);
        const bool wordNext = blanks != std::string::npos && value.compare(blanks, 2, "=?") == 0;
        if (blanks != i && !(afterWord && wordNext)) out += value.substr(i, (blanks == std::string::npos ? value.size() : blanks) - i);
        if (blanks == std::string::npos) break;
        i = blanks;
        if (wordNext) {
            std::string word;
            if (!DecodeWord(value, i, word)) return false;
            out += word;
            afterWord = true;
        } else {
            const std::size_t end = value.find_first_of(" \t", i);
            out += value.substr(i, (end == std::string::npos ? value.size() : end) - i);
            i = end == std::string::npos ? value.size() : end;
            afterWord = false;
        }
    }
    return true;
}

// A mailbox as written after the colon ("phrase <address>" or the address
// alone), its phrase read back: quoted strings joined by one blank, or encoded
// words joined without one. False on anything else.
inline bool DecodeMailbox(const std::string& value, std::string& phrase, std::string& address)
{
    phrase.clear();
    std::size_t i = 0;
    bool quoted = false, encoded = false;
    for (;;) {
        if (value.compare(i, 1, " ") != 0) return false;
        ++i;
        if (value.compare(i, 1, "\"") == 0) {
            if (encoded) return false;
            if (quoted) phrase += ' ';
            quoted = true;
            for (++i; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\' && ++i == value.size()) return false;
                phrase += value[i];
            }
            if (i++ == value.size()) return false;
        } else if (value.compare(i, 2, "=?") == 0) {
            if (quoted) return false;
            encoded = true;
            std::string word;
            if (!DecodeWord(value, i, word)) return false;
            phrase += word;
        } else {
            break;
        }
    }
    if (quoted || encoded) {
        if (value.compare(i, 1, "<") != 0 || value.back() != '>') return false;
        address = value.substr(i + 1, value.size() - i - 2);
    } else {
        address = value.substr(i);
    }
    return true;
}

}  // namespace headerdecoding
