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
    const char* what;
    std::string subject;
};

inline std::vector<SubjectCase> Subjects()
{
    return {
        {"1200 ASCII characters with blanks", Repeat("Lorem ipsum dolor sit amet, ", 1200)},
        {"1200 ASCII characters without a blank", Repeat("0123456789", 1200)},
        {"long text that is not ASCII", Repeat("Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln! ", 1199)},
    };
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
