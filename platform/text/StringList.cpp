/*
 * Holds a mail body as a vector of lines. It splits on CR LF, CR or LF and joins back with CR LF
 * only, so a round trip through SetText and GetText normalises breaks. A text without a final
 * break gains one: "a" reads back as "a\r\n".
 */
#include "platform/text/StringList.h"

#include <stdexcept>

void TStringList::SetText(const std::string& text)
{
    lines_.clear();
    std::string line;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines_.push_back(line);
            line.clear();
            // A CR directly followed by LF is one break, so "a\r\nb" gives two lines with no empty
            // line between them.
            if (c == '\r' && i + 1 < n && text[i + 1] == '\n')
                ++i;
            ++i;
            continue;
        }
        line.push_back(c);
        ++i;
    }
    // Keeps the leftover only when it is not empty, so "a\n\n" gives "a" and "".
    if (!line.empty())
        lines_.push_back(line);
}

std::string TStringList::GetText() const
{
    std::string out;
    for (const auto& l : lines_) {
        out += l;
        out += "\r\n";
    }
    return out;
}

void TStringList::Add(const std::string& line) { lines_.push_back(line); }

void TStringList::Clear() { lines_.clear(); }

int TStringList::Count() const { return static_cast<int>(lines_.size()); }

static void CheckIndex(int index, std::size_t size)
{
    // Tests the sign before the cast, since -1 cast to size_t would wrap to a huge value and could
    // slip past the size check.
    if (index < 0 || static_cast<std::size_t>(index) >= size)
        throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TStringList::Get(int index) const
{
    CheckIndex(index, lines_.size());
    return lines_[static_cast<std::size_t>(index)];
}

void TStringList::Put(int index, const std::string& line)
{
    CheckIndex(index, lines_.size());
    lines_[static_cast<std::size_t>(index)] = line;
}
