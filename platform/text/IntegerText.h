#pragma once
// Text to whole numbers. The services read numbers under three rules, one
// function (pair) per rule; every reader of a number uses one of these.

#include <cstdint>
#include <string>

// The platform's standard conversion: leading blanks (space, tab) skipped, an
// optional sign, then decimal digits or hexadecimal ones after "$", "0x" or
// "0X"; nothing may follow the digits. Decimal values must fit the type;
// hexadecimal ones take the bit pattern of the type's width ("$FFFFFFFF" is
// -1 in 32 bits). False otherwise, the value then unchanged.
bool TryStandardStrToInt(const std::string& text, int32_t& value);
bool TryStandardStrToInt64(const std::string& text, int64_t& value);

// Whole numbers held as an element's text (the envelope's codes, the
// maintenance channel's values): the standard conversion of the text without
// the XML white space (space, tab, CR, LF) around it, so that a value a
// client wrote on its own indented line still converts.
bool TryPaddedValueToInt(const std::string& text, int32_t& value);

// The INI file's periods: the standard conversion of a text that the profile
// reading has already trimmed, so a leading blank is refused.
bool TryIniStrToInt(const std::string& text, int32_t& value);

// The error text for a text that does not convert:
// "'<text>' is not a valid integer value".
std::string NotAnIntegerText(const std::string& text);
