#pragma once
// A mail's headers as two mail readers read them, on the mail's data as the
// test SMTP server received it: tests/mail/read_headers.py, Python's email
// package (policy.default) run by Debian's /usr/bin/python3, and
// tests/mail/read_headers.pl, Perl's Email::MIME (Debian's
// libemail-mime-perl) run by /usr/bin/perl.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace readback {

struct Headers {
    bool Ok = false;                              // both readers ran and answered
    std::string Subject;
    std::vector<std::string> From, ReplyTo, To;   // "Display <address>" or the address
    std::vector<std::string> WordErrors;          // encoded words that do not decode on their own
    std::string WordsSubject, WordsFrom;          // the raw field, each encoded word decoded on its own
    // The same as Perl's Email::MIME reads them.
    std::string PerlSubject;
    std::vector<std::string> PerlFrom, PerlReplyTo, PerlTo;
};

inline std::string FromHex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Runs one reader on the file; false when it failed.
inline bool RunReader(const std::string& command, Headers& h)
{
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return false;
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const bool ok = ::pclose(p) == 0;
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
        else if (key == "perl-subject") h.PerlSubject = value;
        else if (key == "perl-from") h.PerlFrom.push_back(value);
        else if (key == "perl-reply-to") h.PerlReplyTo.push_back(value);
        else if (key == "perl-to") h.PerlTo.push_back(value);
    }
    return ok;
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
    const std::string scripts = std::string(dir && *dir ? dir : QUORIN_SOURCE_DIR_DEFAULT) + "/tests/mail/";
    const std::string file = std::string(" '") + path + "'";
    h.Ok = RunReader("/usr/bin/python3 '" + scripts + "read_headers.py'" + file, h);
    h.Ok = RunReader("/usr/bin/perl '" + scripts + "read_headers.pl'" + file, h) && h.Ok;
    std::remove(path);
    return h;
}

}  // namespace readback
