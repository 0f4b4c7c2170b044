#pragma once
// Small helpers of the database layer (not for use outside platform/db and
// the foundation's database units).

#include <string>

// Case-insensitive (ASCII) comparison, as the datasets' lookups use.
bool SameText(const std::string& A, const std::string& B);
std::string UpperCase(const std::string& Text);

// UTF-8 <-> UTF-16; invalid input is replaced, never raises.
std::u16string Utf8ToUtf16(const std::string& Text);
std::string Utf16ToUtf8(const std::u16string& Text);
