#pragma once
// An SMTP mail for the sending tests (protocol 1): a two-line plain body,
// a sender with a display name, one receiver; the SSL value picks the sender.

#include <string>

#include "Mail/Class/UClassStandartMail_72.h"
#include "platform/text/StringList.h"

struct TestMail {
    TStringList body;
    TStandartMail mail;

    TestMail(const std::string& server, int port, int ssl = 0)
    {
        body.SetText("Hello,\nsecond line\n");
        mail.SetBody(&body);
        mail.SetSender("Quorin Sender <sender@quorin.test>");
        mail.SetReceiver("rcpt@example.test");
        mail.SetSubject("Test subject");
        mail.SetServer(server);
        mail.SetProtocol(1);
        mail.SetFormat(0);
        mail.SetPort(port);
        mail.SetSSL(ssl);
    }
};
