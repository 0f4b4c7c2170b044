#pragma once
// Mail address lists as the mail rows write them, read the same way by the
// SMTP senders and the local mail system.

#include <cstddef>
#include <string>
#include <vector>

struct TMailbox {
    std::string Display;   // display name as written (quotes removed), may be empty
    std::string Address;   // as written: the server judges whether it exists
};

// Splits an address list at any of `separators`, but not inside double quotes
// or angle brackets. Pieces are trimmed; empty pieces are dropped.
std::vector<std::string> SplitAddressList(const std::string& text, const std::string& separators);

// Reads one list piece: "addr", "<addr>", "Name <addr>" or "\"Name\" <addr>".
// Only what could add a header line, an SMTP command or a second address is
// refused: line breaks and other control characters (a tab too, but in the
// display name), blanks, mail syntax characters or a second "@" inside the
// address, text after ">". Whether the
// address has a domain, and in which script, is the server's to judge
// ("postmaster" is an address every server takes).
bool ParseMailbox(const std::string& piece, TMailbox& out);

bool IsAscii(const std::string& text);

// Control characters but the tab (line breaks included) become blanks: in a
// header they could start a line of their own.
std::string BlankControlCharacters(const std::string& text);

// Control characters replaced by '?', cut to `limit` bytes: for echoing outside
// text inside an error message.
std::string PrintableForMessage(const std::string& text, std::size_t limit = 200);
