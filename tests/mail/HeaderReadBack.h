#pragma once
// A mail's headers as a mail reader reads them: tests/mail/read_headers.py,
// Python's email package (policy.default) run by Debian's /usr/bin/python3,
// on the mail's data as the test SMTP server received it.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace readback {

struct Headers {
    bool Ok = false;                              // the reader ran and answered
    std::string Subject;
    std::vector<std::string> From, ReplyTo, To;   // "Display <address>" or the address
    std::vector<std::string> WordErrors;          // encoded words that do not decode on their own
    std::string WordsSubject, WordsFrom;          // the raw field, each encoded word decoded on its own
};

inline std::string FromHex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

inline Headers Read(const std::string& data)
{
    Headers h;
    char path[] = "/tmp/quorin-readback-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return h;
    ::close(fd);
    std::ofstream(path, std::ios::binary) << data;
    const char* dir = std::getenv("QUORIN_SOURCE_DIR");
    const std::string script = std::string(dir && *dir ? dir : QUORIN_SOURCE_DIR_DEFAULT) + "/tests/mail/read_headers.py";
    FILE* p = ::popen(("/usr/bin/python3 '" + script + "' '" + path + "'").c_str(), "r");
    if (p) {
        std::string out;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        h.Ok = ::pclose(p) == 0;
        std::size_t start = 0;
        for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = out.substr(start, end - start);
            const std::size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            const std::string key = line.substr(0, tab), value = FromHex(line.substr(tab + 1));
            if (key == "subject") h.Subject = value;
            else if (key == "from") h.From.push_back(value);
            else if (key == "reply-to") h.ReplyTo.push_back(value);
            else if (key == "to") h.To.push_back(value);
            else if (key == "word-error") h.WordErrors.push_back(value);
            else if (key == "words-subject") h.WordsSubject = value;
            else if (key == "words-from") h.WordsFrom = value;
        }
    }
    std::remove(path);
    return h;
}

}  // namespace readback
