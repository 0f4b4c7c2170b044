/*
 * Converts text to 32- and 64-bit signed integers under three rules that share one template. The
 * template skips blanks, reads a sign and a base prefix, then gathers the digits into an unsigned
 * magnitude. The public wrappers differ only in what they trim or refuse before they hand a range
 * to Convert. The output is assigned only as the last step, so every failing path leaves it
 * untouched.
 */
#include "platform/text/IntegerText.h"

#include <limits>
#include <type_traits>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsXmlWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Answers -1 for any character that is not a digit of the base, and Convert treats that as
// failure; hex letters count only when base is 16.
int DigitValue(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The standard conversion of text[i, end) into a signed integer type T.
template <typename T>
bool Convert(const std::string& text, std::size_t i, std::size_t end, T& value) {
  using U = std::make_unsigned_t<T>;
  while (i < end && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < end && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < end && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Refuses an empty digit run, so "", "-", "$" and "0x" all fail here.
  if (i >= end) return false;
  const U max = std::numeric_limits<U>::max();
  U magnitude = 0;
  for (; i < end; ++i) {
    const int d = DigitValue(text[i], base);
    if (d < 0) return false;
    // Checks for overflow before multiplying: for uint32, base 10, a magnitude of 429496729 with
    // d=6 fails because (4294967295-6)/10 is 429496728, while d=5 still fits as 4294967295.
    if (magnitude > (max - static_cast<U>(d)) / static_cast<U>(base)) return false;
    magnitude = magnitude * static_cast<U>(base) + static_cast<U>(d);
  }
  if (base == 10) {
    // The most negative value has one more in its magnitude than the largest.
    const U limit = static_cast<U>(std::numeric_limits<T>::max()) + (negative ? 1u : 0u);
    // Hex skips this check so that "$FFFFFFFF" keeps its bit pattern; in decimal the int32 limit
    // is 2147483647, or 2147483648 when negative, so "-2147483648" passes and "2147483648" fails.
    if (magnitude > limit) return false;
  }
  // Negation wraps in unsigned arithmetic: "-$1" gives all ones, which the cast turns into -1.
  const U bits = negative ? static_cast<U>(U(0) - magnitude) : magnitude;
  value = static_cast<T>(bits);
  return true;
}

}  // namespace

bool TryStandardStrToInt(const std::string& text, int32_t& value) {
  return Convert(text, 0, text.size(), value);
}

bool TryStandardStrToInt64(const std::string& text, int64_t& value) {
  return Convert(text, 0, text.size(), value);
}

// Strips CR and LF as well as blanks, which Convert alone would reject.
bool TryPaddedValueToInt(const std::string& text, int32_t& value) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && IsXmlWhiteSpace(text[begin])) ++begin;
  while (end > begin && IsXmlWhiteSpace(text[end - 1])) --end;
  return Convert(text, begin, end, value);
}

bool TryIniStrToInt(const std::string& text, int32_t& value) {
  // Refuses a leading blank here rather than letting Convert skip it; trailing blanks already fail
  // in DigitValue.
  if (!text.empty() && IsBlank(text[0])) return false;
  return Convert(text, 0, text.size(), value);
}

std::string NotAnIntegerText(const std::string& text) {
  return "'" + text + "' is not a valid integer value";
}
