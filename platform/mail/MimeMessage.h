#pragma once
// The one writer of mail messages, used by the SMTP senders and by the local
// mail system.
//
// Header lines are folded at blanks near 78 characters, so no line comes
// near the 998 that servers refuse above (RFC 5322). A text that is not ASCII,
// or holds a run without blanks too long for one line, goes out whole as
// RFC 2047 encoded words (UTF-8, base64), which fold between words. Control
// characters in a text go out as blanks. The body goes out as 7bit, or as
// quoted-printable when it is not ASCII or has a line over 998 characters.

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
