#pragma once
// Sends one mail through the machine's local mail system (platform/mapi):
// one object, one session, one mail.

#include <memory>

#include "Mail/Class/UClassStandartMail_72.h"
#include "platform/mapi/MapiSession.h"

class TSendMailMAPI {
public:
    TSendMailMAPI();
    ~TSendMailMAPI();
    TSendMailMAPI(const TSendMailMAPI&) = delete;
    TSendMailMAPI& operator=(const TSendMailMAPI&) = delete;

    TStandartMail* GetMail() const { return FMail; }
    void SetMail(TStandartMail* value) { FMail = value; }

    // True when the message was submitted; raises TMapiError (or
    // std::logic_error when no mail was set) on any failure.
    bool Send();

    void Logon();
    void LoadRecipients();
    void FillMessage();
    void SessionAfterLogon();

private:
    TStandartMail* FMail = nullptr;
    std::shared_ptr<TMapiAddressBook> AddressBook;
    std::shared_ptr<TMapiRecipientTable> Recipients;
    std::shared_ptr<TMapiMessage> Message;
    std::unique_ptr<TMapiSession> Session;
};
