#pragma once
// A list of text lines, as used for a mail body.
//
// SetText splits at CR LF, CR or LF; a line break at the very end closes the
// last line and does not add an empty one. GetText joins the lines back,
// each one followed by CR LF (an empty list gives an empty text).

#include <cstddef>
#include <string>
#include <vector>

class TStringList {
public:
    TStringList() = default;

    void SetText(const std::string& text);
    std::string GetText() const;

    void Add(const std::string& line);
    void Clear();
    int Count() const;
    // Lines by index; an index outside 0..Count()-1 raises std::out_of_range
    // with "List index out of bounds (N)".
    const std::string& Get(int index) const;
    void Put(int index, const std::string& line);

    const std::vector<std::string>& Lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
};
