#include <gtest/gtest.h>

#include "platform/text/CodePage.h"

TEST(CodePage, ValidTextRoundTripsThroughWide) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  const std::u16string wide = CodePageToWide(text);
  EXPECT_EQ(wide, u"a\u00E9\u20AC\U0001F600z");
  EXPECT_EQ(WideToCodePage(wide), text);
  EXPECT_TRUE(IsValidCodePage(text));
  EXPECT_EQ(SanitizeCodePage(text), text);
}

TEST(CodePage, WhatCannotBeRepresentedIsReplaced) {
  struct Case {
    std::string in;
    std::u16string wide;
  };
  const Case cases[] = {
      {"a\xFF" "b", u"a\uFFFDb"},                // byte that never starts a character
      {"a\xC3", u"a\uFFFD"},                     // truncated at the end
      {"\xE2\x82" "x", u"\uFFFDx"},              // truncated in the middle
      {"\xC0\xAF", u"\uFFFD\uFFFD"},             // overlong
      {"\xED\xA0\x80", u"\uFFFD"},               // surrogate code point
      {"\xF4\x90\x80\x80", u"\uFFFD"},           // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodePageToWide(c.in), c.wide) << c.in;
    EXPECT_FALSE(IsValidCodePage(c.in));
    EXPECT_EQ(SanitizeCodePage(c.in), WideToCodePage(c.wide));
  }
  // Unpaired surrogates in a wide string become the default character.
  EXPECT_EQ(WideToCodePage(std::u16string(u"x") + char16_t(0xD800) + u"y" + char16_t(0xDC00)), "x?y?");
}

TEST(CodePage, PrefixNeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string text = "ab" + euro + "c";
  EXPECT_EQ(CodePagePrefix(text, 10), text);
  EXPECT_EQ(CodePagePrefix(text, 5), "ab" + euro);
  EXPECT_EQ(CodePagePrefix(text, 4), "ab");
  EXPECT_EQ(CodePagePrefix(text, 3), "ab");
  EXPECT_EQ(CodePagePrefix(text, 2), "ab");
  EXPECT_EQ(CodePagePrefix(text, 0), "");
}
