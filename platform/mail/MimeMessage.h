#pragma once
// The one writer of mail messages, used by the SMTP senders and by the local
// mail system.
//
// Header lines stay within 78 characters (76 where they hold an encoded
// word) wherever a fold point exists, and within the 998 that servers refuse
// above (RFC 5322). A subject goes out as it stands, folded before single
// blanks (never before a run of them, which some readers would read as one
// blank), only when readers read it back exactly so and every line fits; a
// display name likewise as quoted strings. Any other text goes out whole as
// RFC 2047 encoded words (UTF-8, base64), each holding whole characters: text
// that is not ASCII, that holds tabs or "=?", that starts with a blank, or
// that leaves no such fold point. Other control characters go out as blanks,
// and bytes that are not UTF-8 as U+FFFD. The body goes out
// as 7bit, or as quoted-printable when it is not ASCII or has a line over 998
// characters.

#include <string>
#include <vector>

#include "platform/mail/MailAddress.h"

enum class TMimeBodyType {
    None,      // headers only, no body
    Plain,     // text/plain
    Html,      // text/html
    Untyped,   // no content type of its own, which readers take as US-ASCII
               // text: so a text that is not ASCII says text/plain; charset=UTF-8
};

struct TMimeMessage {
    std::vector<TMailbox> From;      // each list: no header line when empty
    std::vector<TMailbox> ReplyTo;
    std::vector<TMailbox> To;
    std::string Subject;
    // A Message-ID under the domain of the first From address (else localhost).
    bool MessageId = false;
    // The body as the one part of a multipart/alternative message.
    bool Alternative = false;
    TMimeBodyType BodyType = TMimeBodyType::None;
    std::string Body;                // line breaks of any kind
};

// The whole message: header lines, blank line, body; every line ends with CR LF.
std::string WriteMime(const TMimeMessage& message);

// Quoted-printable with CR LF line breaks kept as hard breaks.
std::string QuotedPrintable(const std::string& crlfText);

// Text whose line breaks are all CR LF (bare CR and bare LF converted).
std::string NormaliseLineBreaks(const std::string& text);
