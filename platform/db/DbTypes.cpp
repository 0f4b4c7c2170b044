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
      out << FFloat;
      return out.str();
    }
  }
  return std::string();
}

int64_t TVariant::ToInteger() const {
  switch (FKind) {
    case vkNull:
      return 0;
    case vkString: {
      int64_t v = 0;
      if (!TryStandardStrToInt64(FText, v)) throw EConvertError(NotAnIntegerText(FText));
      return v;
    }
    case vkInteger:
      return FInteger;
    case vkFloat:
      if (!std::isfinite(FFloat) || FFloat >= 9.2e18 || FFloat <= -9.2e18)
        throw EConvertError("'" + ToString() + "' is not a valid integer value");
      return static_cast<int64_t>(std::llround(FFloat));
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
