#pragma once
// One queued mail of the table MAIL together with the account it is sent
// through. Plain data: the dispatch cycle fills it, the senders read it and
// write ErrorText back.
//
// Body refers to a string list owned by whoever created the record's list
// (the dispatch cycle); the record never frees it.

#include <string>

#include "platform/text/StringList.h"

class TStandartMail {
public:
    TStandartMail();
    ~TStandartMail();

    TStandartMail(const TStandartMail&) = delete;
    TStandartMail& operator=(const TStandartMail&) = delete;

    TStringList* GetBody() const { return FBody; }
    void SetBody(TStringList* value) { FBody = value; }

    const std::string& GetSender() const { return FSender; }
    void SetSender(const std::string& value) { FSender = value; }

    const std::string& GetReceiver() const { return FReceiver; }
    void SetReceiver(const std::string& value) { FReceiver = value; }

    const std::string& GetSubject() const { return FSubject; }
    void SetSubject(const std::string& value) { FSubject = value; }

    const std::string& GetServer() const { return FServer; }
    void SetServer(const std::string& value) { FServer = value; }

    const std::string& GetErrorText() const { return FErrorText; }
    void SetErrorText(const std::string& value) { FErrorText = value; }

    int GetProtocol() const { return FProtocol; }   // 0 MAPI (local mail system), 1 SMTP
    void SetProtocol(int value) { FProtocol = value; }

    int GetFormat() const { return FFormat; }       // 0 plain text, 1 HTML
    void SetFormat(int value) { FFormat = value; }

    int GetPort() const { return FPort; }           // 0 or less: SMTP default
    void SetPort(int value) { FPort = value; }

    const std::string& GetUserAccount() const { return FUserAccount; }
    void SetUserAccount(const std::string& value) { FUserAccount = value; }

    // Already decrypted; empty means no login.
    const std::string& GetUserPassword() const { return FUserPassword; }
    void SetUserPassword(const std::string& value) { FUserPassword = value; }

    int GetSSL() const { return FSSL; }             // 1 STARTTLS required; 0 and 2 plain
    void SetSSL(int value) { FSSL = value; }

private:
    TStringList* FBody = nullptr;
    std::string FSender;
    std::string FReceiver;
    std::string FSubject;
    std::string FServer;
    std::string FErrorText;
    int FProtocol = 0;
    int FFormat = 0;
    int FPort = 0;
    std::string FUserAccount;
    std::string FUserPassword;
    int FSSL = 0;
};
