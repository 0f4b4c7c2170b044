#pragma once
// Header texts too long for one line, sent through both paths: what a mail
// reader reads back must be the text itself, and no line may pass 998
// characters (servers refuse the mail then).

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace longheaders {

inline std::string Repeat(const std::string& s, std::size_t totalLength)
{
    std::string out;
    while (out.size() < totalLength) out += s;
    return out.substr(0, totalLength);
}

struct SubjectCase {
    std::string what;
    std::string subject;
};

// Texts that reach a header: any of them must come back as it stands.
inline std::vector<SubjectCase> Subjects()
{
    return {
        {"1200 ASCII characters with blanks", Repeat("Lorem ipsum dolor sit amet, ", 1200)},
        {"1200 ASCII characters without a blank", Repeat("0123456789", 1200)},
        {"long text that is not ASCII", Repeat("Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln! ", 1199)},
        {"1000 blanks between two words", "a" + std::string(1000, ' ') + "b"},
        {"1000 blanks at the end", "a" + std::string(1000, ' ')},
        {"1200 blanks in a padded column", "Invoice 42" + std::string(1200, ' ') + "due"},
        {"1000 tabs between two words", "a" + std::string(1000, '\t') + "b"},
        {"tabs and blank runs", "\tcol1\t\tcol2  \t  col3   end \t"},
        {"blanks in front", "   three blanks in front"},
        {"an encoded word", "=?UTF-8?B?SGVsbG8=?="},
        {"an encoded word among words", "Re: =?ISO-8859-1?Q?Caf=E9?= and =?x"},
        {"a first word of 77 characters", std::string(77, 'x') + " and more"},
        {"a first word of 70 characters", std::string(70, 'y') + " and more"},
    };
}

// Display names (the sender's), read back whole. The reader used here
// (Python 3.11) reads the blank between two adjacent encoded words in a
// display name as a blank, where RFC 2047 drops it: names that need more
// than one encoded word are in EncodedWordNames instead.
inline std::vector<SubjectCase> DisplayNames()
{
    return {
        {"long display name", Repeat("Accounts Receivable Department ", 300)},
        {"1000 blanks in a display name", "a" + std::string(1000, ' ') + "b"},
        {"tabs in a display name", "Ann\tLee \t\t Ltd"},
        {"display name that looks encoded", "=?UTF-8?B?SGVsbG8=?="},
        {"display name with a first word of 70 characters", std::string(70, 'n') + " Lee"},
        {"display name not ASCII", "J\xC3\xBCrgen M\xC3\xBCller"},
    };
}

// Names and subjects in several scripts whose encoded words each end near a
// character of two, three or four bytes.
inline std::vector<SubjectCase> EncodedWordNames()
{
    const std::string scripts[] = {
        "\xC3\xA9",             // é, 2 bytes
        "\xCE\xA9",             // Greek Omega, 2 bytes
        "\xD0\x96",             // Cyrillic Zhe, 2 bytes
        "\xE6\x97\xA5",         // CJK, 3 bytes
        "\xF0\x9F\x98\x80",     // emoji, 4 bytes
        "\xF0\x90\x8D\x88",     // Gothic letter, 4 bytes
    };
    std::vector<SubjectCase> out;
    for (std::size_t k = 0; k < 4; ++k) {
        std::string text(40 + k, 'a');
        for (const std::string& s : scripts) text += s + s;
        out.push_back({"several scripts after a lead of 4" + std::to_string(k), text});
    }
    return out;
}

// "r0@example.test; r1@example.test; ..." and the addresses one by one.
inline std::string ManyReceivers(int count, std::vector<std::string>& addresses)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        addresses.push_back("r" + std::to_string(i) + "@example.test");
        text += (i ? "; " : "") + addresses.back();
    }
    return text;
}

// Header lines within 78 characters, every line of the mail within 998.
inline void ExpectShortLines(const std::string& data, const std::string& what)
{
    const std::size_t headerEnd = data.find("\r\n\r\n");
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find("\r\n", start);
        if (end == std::string::npos) end = data.size();
        EXPECT_LE(end - start, start < headerEnd ? 78u : 998u) << what << ": " << data.substr(start, 100);
        start = end + 2;
    }
}

}  // namespace longheaders
