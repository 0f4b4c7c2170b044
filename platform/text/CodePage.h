#pragma once
// Conversion between the system's 8-bit code page (UTF-8 on Linux) and the
// wide strings of the XML layer and the channel (UTF-16).
//
// Nothing here throws on bad input: a byte sequence that is not UTF-8 and a
// UTF-16 unit that is not part of a valid pair are replaced.

#include <cstddef>
#include <string>

// What a wide character the 8-bit code page cannot hold becomes (as Windows'
// default character).
constexpr char CodePageDefaultChar = '?';
// What an invalid 8-bit sequence becomes in a wide string (U+FFFD).
constexpr char16_t CodePageReplacementChar = u'\uFFFD';

// UTF-8 to UTF-16; every invalid or truncated sequence, overlong form,
// surrogate code point or value above U+10FFFF becomes U+FFFD.
std::u16string CodePageToWide(const std::string& text);

// UTF-16 to UTF-8; every unpaired surrogate becomes CodePageDefaultChar.
std::string WideToCodePage(const std::u16string& text);

// The same text with every invalid UTF-8 sequence replaced by U+FFFD
// (as a round trip through CodePageToWide would give).
std::string SanitizeCodePage(const std::string& text);

// True when the text is valid UTF-8 (no surrogates, nothing above U+10FFFF,
// no overlong forms).
bool IsValidCodePage(const std::string& text);

// The longest prefix of a UTF-8 text of at most maxBytes bytes that does not
// end inside a character.
std::string CodePagePrefix(const std::string& text, std::size_t maxBytes);
