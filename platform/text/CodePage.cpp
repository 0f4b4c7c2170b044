/*
 * Converts between UTF-8 and UTF-16, checks UTF-8, repairs it and cuts it to a byte limit without
 * splitting a character. DecodeOne reads one UTF-8 character and is shared by the UTF-16
 * conversion, the check and the repair, so all three reject the same sequences. AppendUtf8 encodes
 * one code point and is used by the reverse conversion and the repair. Bad input never stops a
 * loop: each bad sequence is skipped and replaced.
 */
#include "platform/text/CodePage.h"

namespace {

// Decodes one UTF-8 character at text[i]; returns its code point and sets len
// to the bytes taken, or returns -1 with len = bytes to skip (at least 1).
long DecodeOne(const std::string& text, std::size_t i, std::size_t& len) {
  const std::size_t n = text.size();
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  std::size_t need;
  long cp;
  long min;
  // 0xC0 and 0xC1 could start only overlong two-byte forms, and 0xF5 and above only values past
  // U+10FFFF, so they fail as single bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1; cp = c & 0x1F; min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2; cp = c & 0x0F; min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3; cp = c & 0x07; min = 0x10000;
  } else {
    len = 1;
    return -1;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // The loop stops at the end of the text or at the first byte that is not a continuation byte;
    // k then counts the lead byte plus the continuation bytes seen.
    if (i + k >= n) break;
    const unsigned char cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) break;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (k <= need) {
    // Truncated sequence: skip the lead byte and the continuation bytes seen.
    len = k;
    return -1;
  }
  len = need + 1;
  // len already spans the whole sequence, so a rejected value such as the overlong E0 80 80 (value
  // 0, below 0x800) is skipped as one unit and gives a single replacement.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return cp;
}

void AppendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

} // namespace

std::u16string CodePageToWide(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const long cp = DecodeOne(text, i, len);
    i += len;
    if (cp < 0) {
      out += CodePageReplacementChar;
    } else if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      // Example: U+1F600 gives v = 0xF600, high unit 0xD800 + 0x3D = 0xD83D and low unit 0xDC00 +
      // 0x200 = 0xDE00.
      const unsigned long v = static_cast<unsigned long>(cp) - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

std::string WideToCodePage(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      const unsigned long cp = 0x10000 + ((static_cast<unsigned long>(c) - 0xD800) << 10) +
                               (static_cast<unsigned long>(text[i + 1]) - 0xDC00);
      AppendUtf8(out, cp);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out += CodePageDefaultChar;
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

std::string SanitizeCodePage(const std::string& text) {
  // Valid text comes back unchanged, so the rebuilding loop runs only for text that has errors.
  if (IsValidCodePage(text)) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const long cp = DecodeOne(text, i, len);
    if (cp < 0) {
      AppendUtf8(out, 0xFFFD);
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

bool IsValidCodePage(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    if (DecodeOne(text, i, len) < 0) return false;
    i += len;
  }
  return true;
}

std::string CodePagePrefix(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // Step back over continuation bytes to the start of the character that the
  // cut would split, then keep it only when it ends within the limit.
  std::size_t start = end;
  // If text[end] is a continuation byte, the character there crosses the limit. Example: "aé" (61
  // C3 A9) with maxBytes 2 steps back to 1, giving "a".
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
    --start;
  if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) return text.substr(0, end);
  return text.substr(0, start);
}
