#pragma once
// Value types of the database layer: exceptions, field and parameter kinds,
// and a small variant that holds one value (null, text, integer or float).

#include <cstdint>
#include <stdexcept>
#include <string>

// Every failure of the database layer. For driver failures the message is the
// driver's diagnostic text (vendor prefixes in brackets removed) and SqlState
// holds the five-character state; for our own failures SqlState is empty.
class EDatabaseError : public std::runtime_error {
public:
  explicit EDatabaseError(const std::string& Message, const std::string& SqlState = std::string(),
                          long NativeError = 0);
  const std::string& SqlState() const { return FSqlState; }
  long NativeError() const { return FNativeError; }

private:
  std::string FSqlState;
  long FNativeError;
};

// Text that is not a whole number read as an integer:
// "'%s' is not a valid integer value".
class EConvertError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// An object of one driver given where the other driver's is needed:
// "Invalid class typecast".
class EInvalidCast : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A virtual operation that an implementation does not provide: "Abstract Error".
class EAbstractError : public std::runtime_error {
public:
  EAbstractError() : std::runtime_error("Abstract Error") {}
};

// A list accessed past its end: "List index out of bounds (%d)".
class EStringListError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum TFieldType {
  ftUnknown,
  ftString,
  ftWideString,
  ftFixedChar,
  ftSmallint,
  ftInteger,
  ftLargeint,
  ftBoolean,
  ftFloat,
  ftBCD,
  ftFMTBcd,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftBlob,
  ftMemo,
  ftWideMemo,
  ftOraClob,
  ftOraBlob,
  ftGuid
};

enum TParamType { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

// One value: null, text, integer or float.
class TVariant {
public:
  enum Kind { vkNull, vkString, vkInteger, vkFloat };

  TVariant() = default;
  static TVariant Null() { return TVariant(); }
  static TVariant FromString(const std::string& Text);
  static TVariant FromInteger(int64_t Value);
  static TVariant FromFloat(double Value);

  Kind GetKind() const { return FKind; }
  bool IsNull() const { return FKind == vkNull; }
  // Null gives the empty text; an integer its decimal form.
  std::string ToString() const;
  // Null gives 0; text must be a whole number (leading blanks allowed) or a
  // decimal fraction, which is rounded to the nearest integer, ties to even
  // (2.5 gives 2, 3.5 gives 4); else EConvertError "'%s' is not a valid
  // integer value". A float is rounded the same way.
  int64_t ToInteger() const;
  double ToFloat() const;

  bool operator==(const TVariant& Other) const;
  bool operator!=(const TVariant& Other) const { return !(*this == Other); }

private:
  Kind FKind = vkNull;
  std::string FText;
  int64_t FInteger = 0;
  double FFloat = 0;
};
