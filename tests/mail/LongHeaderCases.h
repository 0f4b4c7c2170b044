#pragma once
// Header texts too long for one line, sent through both paths: what mail
// readers read back must be the text itself, and no line may pass 998
// characters (servers refuse the mail then).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/mail/HeaderReadBack.h"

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
        // Folded before the blanks, some readers would read one blank.
        {"60 blanks in a padded column", "Invoice 42" + std::string(60, ' ') + "due 2024-01-31"},
        {"padded columns past a line", Repeat("Item 7" + std::string(12, ' ') + "EUR 12.50 ", 300)},
        {"1000 tabs between two words", "a" + std::string(1000, '\t') + "b"},
        {"tabs and blank runs", "\tcol1\t\tcol2  \t  col3   end \t"},
        {"blanks in front", "   three blanks in front"},
        {"an encoded word", "=?UTF-8?B?SGVsbG8=?="},
        {"an encoded word among words", "Re: =?ISO-8859-1?Q?Caf=E9?= and =?x"},
        {"a first word of 77 characters", std::string(77, 'x') + " and more"},
        {"a first word of 70 characters", std::string(70, 'y') + " and more"},
    };
}

struct NameCase {
    std::string what;
    std::string row;    // the display name as the mail row writes it
    std::string name;   // as readers must read it back
};

// Display names (the sender's), read back whole. Python's reader (3.11)
// reads the blank between two adjacent encoded words in a display name as a
// blank, where RFC 2047 drops it: names that need more than one encoded word
// are in EncodedWordNames instead.
inline std::vector<NameCase> DisplayNames()
{
    const std::string longName = Repeat("Accounts Receivable Department ", 300);
    return {
        {"long display name", longName, longName},
        {"1000 blanks in a display name", "a" + std::string(1000, ' ') + "b", "a" + std::string(1000, ' ') + "b"},
        {"tabs in a display name", "Ann\tLee \t\t Ltd", "Ann\tLee \t\t Ltd"},
        {"display name that looks encoded", "=?UTF-8?B?SGVsbG8=?=", "=?UTF-8?B?SGVsbG8=?="},
        {"display name with a first word of 70 characters", std::string(70, 'n') + " Lee", std::string(70, 'n') + " Lee"},
        {"display name not ASCII", "J\xC3\xBCrgen M\xC3\xBCller", "J\xC3\xBCrgen M\xC3\xBCller"},
        {"quoted display name ending in a backslash", "\"Ann Lee\\\\\"", "Ann Lee\\"},
        {"quoted display name with quotes and backslashes", "\"C:\\\\Temp \\\"x\\\"\"", "C:\\Temp \"x\""},
    };
}

// Names and subjects in several scripts whose encoded words (of 39 bytes)
// each end near a character of two, three or four bytes.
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
        std::string text(36 + k, 'a');
        for (const std::string& s : scripts) text += s + s;
        out.push_back({"several scripts after a lead of " + std::to_string(36 + k), text});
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

// Header lines within 78 characters, 76 where they hold an encoded word;
// every line of the mail within 998.
inline void ExpectShortLines(const std::string& data, const std::string& what)
{
    const std::size_t headerEnd = data.find("\r\n\r\n");
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find("\r\n", start);
        if (end == std::string::npos) end = data.size();
        const std::string line = data.substr(start, end - start);
        const std::size_t limit = start > headerEnd ? 998 : line.find("=?UTF-8?B?") != std::string::npos ? 76 : 78;
        EXPECT_LE(line.size(), limit) << what << ": " << line.substr(0, 100);
        start = end + 2;
    }
}

// A received mail whose header lines fit and whose subject and receivers both
// readers read back exactly as sent, every encoded word decoding on its own.
// Answers what the readers read, for the checks of the sender.
inline readback::Headers ExpectReadBackAsSent(const std::string& data, const std::string& subject,
                                              const std::vector<std::string>& to, const std::string& what)
{
    ExpectShortLines(data, what);
    readback::Headers h = readback::Read(data);
    EXPECT_TRUE(h.Ok);
    EXPECT_EQ(h.Subject, subject);
    EXPECT_EQ(h.PerlSubject, subject);
    EXPECT_EQ(h.To, to);
    EXPECT_EQ(h.PerlTo, to);
    EXPECT_EQ(h.WordErrors, std::vector<std::string>{});
    return h;
}

}  // namespace longheaders
