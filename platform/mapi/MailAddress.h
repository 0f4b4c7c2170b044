#pragma once
// Mail address lists and the small pieces of message writing that both the
// SMTP senders and the local mail system need.

#include <string>
#include <vector>

struct TMailbox {
    std::string Display;   // display name as written (quotes removed), may be empty
    std::string Address;   // local@domain
};

// Splits an address list at any of `separators`, but not inside double quotes
// or angle brackets. Pieces are trimmed; empty pieces are dropped.
std::vector<std::string> SplitAddressList(const std::string& text, const std::string& separators);

// Reads one list piece: "addr", "<addr>", "Name <addr>" or "\"Name\" <addr>".
// False when it is not exactly one plain mail address (line breaks, control
// characters, blanks or mail syntax characters inside the address, a missing
// "@", text after ">").
bool ParseMailbox(const std::string& piece, TMailbox& out);

bool IsPlainMailAddress(const std::string& address);

bool IsAscii(const std::string& text);

// Control characters (line breaks included) become blanks.
std::string BlankControlCharacters(const std::string& text);

// Control characters replaced by '?', cut to `limit` bytes: for echoing outside
// text inside an error message.
std::string PrintableForMessage(const std::string& text, std::size_t limit = 200);

// RFC 2047 encoded word (UTF-8, base64) when the text is not ASCII, else the text.
std::string EncodeHeaderText(const std::string& text);

// Quoted-printable with CR LF line breaks kept as hard breaks.
std::string QuotedPrintable(const std::string& crlfText);

// True when some line of the text is longer than 998 bytes.
bool HasLongLine(const std::string& text);

// Text whose line breaks are all CR LF (bare CR and bare LF converted).
std::string NormaliseLineBreaks(const std::string& text);

// "Date:" value for now, RFC 5322.
std::string MailDateNow();
