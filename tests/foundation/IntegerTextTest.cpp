/*
 * Tables pin down four ways of turning text into an integer: the standard form, its 64-bit twin, a
 * padded form that trims XML white space on both sides, and an INI form that takes no blanks at
 * all. Each form accepts decimal with a sign and hex written with "$" or "0x". The 32-bit tables
 * all run through Check32. A last test fixes the wording of the error text.
 */
#include "platform/text/IntegerText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// One table row: the input, whether it must be accepted, and the expected value. The value is
// ignored when ok is false. It is 64 bits wide so the same row serves the 32-bit and the 64-bit
// tables.
struct Case {
  std::string text;
  bool ok;
  int64_t value;
};

// Runs a table through a 32-bit conversion; a refused text leaves the value
// as it was.
void Check32(bool (*convert)(const std::string&, int32_t&), const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    // Seeding 99 makes a refused conversion that still wrote the output fail the second check. An
    // accepted row compares v with the row's int64_t value, so INT32_MIN compares equal.
    int32_t v = 99;
    EXPECT_EQ(convert(c->text, v), c->ok) << '"' << c->text << '"';
    EXPECT_EQ(v, c->ok ? c->value : 99) << '"' << c->text << '"';
  }
}

}  // namespace

// Hex fills 32 bits as an unsigned pattern: "$FFFFFFFF" gives -1 and "$80000000" INT32_MIN.
// "$100000000" needs 33 bits and is refused. Leading zeros do not count, so "0x000000003C" is 60.
TEST(IntegerText, StandardConversionSkipsLeadingBlanksAndRefusesAnythingAfterTheDigits) {
  const Case cases[] = {
      {"0", true, 0},
      {"-12", true, -12},
      {"+7", true, 7},
      {" 42", true, 42},
      {"\t 42", true, 42},
      {"  -5", true, -5},
      {"$1F", true, 31},
      {"0x10", true, 16},
      {"0X1f", true, 31},
      {"-$10", true, -16},
      {"$FFFFFFFF", true, -1},
      {"$80000000", true, INT32_MIN},
      {"0x000000003C", true, 60},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      // nothing may follow the digits, blanks included
      {"1100003 ", false, 0},
      {"1100003\t", false, 0},
      {" 42 ", false, 0},
      {"1 2", false, 0},
      {"1a", false, 0},
      {"1.5", false, 0},
      {"12\n", false, 0},
      // line breaks are no blanks here
      {"\n12", false, 0},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"$100000000", false, 0},
      {"", false, 0},
      {" ", false, 0},
      {"-", false, 0},
      {"+ 1", false, 0},
      {"0x", false, 0},
      {"$", false, 0},
      {"--1", false, 0},
  };
  Check32(TryStandardStrToInt, std::begin(cases), std::end(cases));
}

// "18446744073709551616" is 2^64 and is refused, like the 64-bit bounds plus one.
TEST(IntegerText, StandardConversionIn64Bits) {
  const Case cases[] = {
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {" 4294967296", true, 4294967296LL},
      {"$FFFFFFFFFFFFFFFF", true, -1},
      {"0x100000000", true, 4294967296LL},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"$10000000000000000", false, 0},
      {"42 ", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    int64_t v = 99;
    EXPECT_EQ(TryStandardStrToInt64(c.text, v), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(v, c.ok ? c.value : 99) << '"' << c.text << '"';
  }
}

// Only space, tab, CR and LF count as padding here; form feed and vertical tab are refused.
TEST(IntegerText, PaddedValuesConvertBetweenXmlWhiteSpace) {
  const Case cases[] = {
      {"13", true, 13},
      {" 13 ", true, 13},
      {"\n    13\n  ", true, 13},
      {"\r\n\t-7\t\r\n", true, -7},
      {"1100003\t", true, 1100003},
      {"$1F ", true, 31},
      {"\n", false, 0},
      {"", false, 0},
      {"1 3", false, 0},
      {"13\f", false, 0},
      {"\v13", false, 0},
      {"99999999999", false, 0},
      {"KVTR", false, 0},
  };
  Check32(TryPaddedValueToInt, std::begin(cases), std::end(cases));
}

// The only difference from the standard form is that a blank on either side is refused.
TEST(IntegerText, IniValuesAcceptDecimalAndHexFormsWithoutBlanks) {
  const Case cases[] = {
      {"60", true, 60},
      {"-5", true, -5},
      {"+7", true, 7},
      {"0x3C", true, 60},
      {"0X3c", true, 60},
      {"$3C", true, 60},
      {"-$10", true, -16},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"$FFFFFFFF", true, -1},
      {"0x000000003C", true, 60},
      {"2147483648", false, 0},
      {"$100000000", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"12a", false, 0},
      {"0x", false, 0},
      {"$", false, 0},
      {"-", false, 0},
      {"1.5", false, 0},
      {" 5", false, 0},
      {"\t5", false, 0},
      {"5 ", false, 0},
  };
  Check32(TryIniStrToInt, std::begin(cases), std::end(cases));
}

TEST(IntegerText, ErrorTextQuotesTheTextAsItStands) {
  EXPECT_EQ(NotAnIntegerText("1100003 "), "'1100003 ' is not a valid integer value");
  EXPECT_EQ(NotAnIntegerText(""), "'' is not a valid integer value");
}
