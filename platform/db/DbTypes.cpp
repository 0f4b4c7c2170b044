/*
 * Implements the layer's exception and its one-value variant. The constructors tag the kind, and
 * each conversion decides by kind: null reads as empty text or 0, and text is parsed only on
 * demand. For text, ToInteger first tries a plain whole number, then RoundFraction, which rounds a
 * decimal fraction ties to even.
 */
#include "platform/db/DbTypes.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "platform/text/IntegerText.h"

EDatabaseError::EDatabaseError(const std::string& Message, const std::string& SqlState, long NativeError)
    : std::runtime_error(Message), FSqlState(SqlState), FNativeError(NativeError) {}

TVariant TVariant::FromString(const std::string& Text) {
  TVariant v;
  v.FKind = vkString;
  v.FText = Text;
  return v;
}

TVariant TVariant::FromInteger(int64_t Value) {
  TVariant v;
  v.FKind = vkInteger;
  v.FInteger = Value;
  return v;
}

TVariant TVariant::FromFloat(double Value) {
  TVariant v;
  v.FKind = vkFloat;
  v.FFloat = Value;
  return v;
}

std::string TVariant::ToString() const {
  switch (FKind) {
    case vkNull:
      return std::string();
    case vkString:
      return FText;
    case vkInteger:
      return std::to_string(FInteger);
    case vkFloat: {
      std::ostringstream out;
      out.precision(15);
      // Fifteen significant digits in the general format: 0.1 gives "0.1" and 1e20 gives "1e+20".
      out << FFloat;
      return out.str();
    }
  }
  return std::string();
}

namespace {

// A number written with a decimal fraction ("3.25", "-2.5", ".5"), rounded to
// the nearest integer, ties to even, as the platform's parameters convert it.
// The whole part, in decimal, converts by the standard rule; false when Text
// has no fraction of decimal digits.
bool RoundFraction(const std::string& Text, int64_t& Value) {
  const size_t dot = Text.find('.');
  if (dot == std::string::npos) return false;
  const std::string fraction = Text.substr(dot + 1);
  if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string::npos) return false;
  std::string whole = Text.substr(0, dot);
  const size_t sign = whole.find_first_not_of(" \t");
  const bool negative = sign != std::string::npos && whole[sign] == '-';
  // With no digit before the point, the whole part becomes "0" or "-0"; "-.5" therefore yields 0
  // with negative set.
  if (sign == std::string::npos || whole.find_first_not_of("+-", sign) == std::string::npos)
    whole += "0";  // ".5", "-.5": no digit before the point
  int64_t v = 0;
  // Only a decimal whole part is accepted; a "$", "x" or "X" anywhere in it rejects the text.
  if (whole.find_first_of("$xX") != std::string::npos || !TryStandardStrToInt64(whole, v)) return false;
  // Past half when the first fraction digit is above 5, or when it is 5 and any later digit is
  // nonzero: "2.51" and "2.6" are past half, "2.50" is an exact half.
  const bool pastHalf = fraction[0] > '5' ||
                        (fraction[0] == '5' && fraction.find_first_not_of('0', 1) != std::string::npos);
  const bool half = fraction[0] == '5' && !pastHalf;
  // Steps away from zero when past half, or on an exact half with an odd whole part: "3.5" gives
  // 4, "2.5" stays 2, "-2.7" gives -3.
  if (pastHalf || (half && v % 2 != 0)) {
    // At the int64 limit one more step would overflow, so the text is refused and ToInteger raises
    // EConvertError.
    if (v == (negative ? INT64_MIN : INT64_MAX)) return false;
    v += negative ? -1 : 1;
  }
  Value = v;
  return true;
}

}  // namespace

int64_t TVariant::ToInteger() const {
  switch (FKind) {
    case vkNull:
      return 0;
    case vkString: {
      int64_t v = 0;
      if (TryStandardStrToInt64(FText, v) || RoundFraction(FText, v)) return v;
      throw EConvertError(NotAnIntegerText(FText));
    }
    case vkInteger:
      return FInteger;
    case vkFloat:
      // The bounds lie just inside the int64 range, so the cast after rounding cannot overflow;
      // 2.5 gives 2 in the default rounding mode.
      if (!std::isfinite(FFloat) || FFloat >= 9.2e18 || FFloat <= -9.2e18)
        throw EConvertError("'" + ToString() + "' is not a valid integer value");
      return static_cast<int64_t>(std::nearbyint(FFloat));  // ties to even
  }
  return 0;
}

double TVariant::ToFloat() const {
  switch (FKind) {
    case vkNull:
      return 0;
    case vkString: {
      const char* begin = FText.c_str();
      char* end = nullptr;
      errno = 0;
      double d = std::strtod(begin, &end);
      while (end && (*end == ' ' || *end == '\t')) ++end;
      if (end == begin || (end && *end != '\0') || errno == ERANGE)
        throw EConvertError("'" + FText + "' is not a valid floating point value");
      return d;
    }
    case vkInteger:
      return static_cast<double>(FInteger);
    case vkFloat:
      return FFloat;
  }
  return 0;
}

bool TVariant::operator==(const TVariant& Other) const {
  // Kinds must match, so integer 1 and float 1.0 compare unequal.
  if (FKind != Other.FKind) return false;
  switch (FKind) {
    case vkNull:
      return true;
    case vkString:
      return FText == Other.FText;
    case vkInteger:
      return FInteger == Other.FInteger;
    case vkFloat:
      return FFloat == Other.FFloat;
  }
  return false;
}
