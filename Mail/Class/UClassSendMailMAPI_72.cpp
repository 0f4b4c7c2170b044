/*
 * Sends one TStandartMail through a MAPI session, with Send fixing the order of steps. Logon
 * activates the session, whose AfterLogon callback fills AddressBook and Recipients.
 * LoadRecipients then loads the single receiver into the table, and a message is created in the
 * default store's Outbox. FillMessage sets the subject, body and recipients, and the message is
 * submitted. AddressBook, Recipients and Message are shared state filled by earlier steps, so
 * LoadRecipients and FillMessage throw when called out of order.
 */
#include "Mail/Class/UClassSendMailMAPI_72.h"

#include <stdexcept>

TSendMailMAPI::TSendMailMAPI() : Session(new TMapiSession)
{
    Session->LogonInfo.UseExtendedMapi = true;
    // AddressBook and Recipients are only set here, so LoadRecipients throws until a logon has run
    // this callback.
    Session->AfterLogon = [this] { SessionAfterLogon(); };
}

TSendMailMAPI::~TSendMailMAPI()
{
    // Objects obtained from the session are released in reverse order of creation, before the
    // session itself.
    Message.reset();
    Recipients.reset();
    AddressBook.reset();
    Session.reset();   // logs off
}

void TSendMailMAPI::Logon() { Session->SetActive(true); }

void TSendMailMAPI::SessionAfterLogon()
{
    AddressBook = Session->GetAddressBook();
    Recipients = AddressBook->CreateRecipientTable();
}

void TSendMailMAPI::LoadRecipients()
{
    if (!FMail) throw std::logic_error("No mail to send");
    if (!Recipients) throw TMapiError("MAPI session not logged on");
    Recipients->Clear();
    Recipients->Add(FMail->GetReceiver(), MAPI_TO);
}

void TSendMailMAPI::FillMessage()
{
    if (!Message) throw std::logic_error("Assertion failed: Message");
    if (!FMail) throw std::logic_error("No mail to send");
    Message->SetPropString(PR_SUBJECT_W, MapiUtf8ToUtf16(FMail->GetSubject()));
    // A null Body sends an empty text rather than failing.
    const std::string text = FMail->GetBody() ? FMail->GetBody()->GetText() : std::string();
    // Format 0 sends plain text and 1 sends HTML; any other value leaves the message without a
    // body.
    switch (FMail->GetFormat()) {
    case 0: Message->SetBody(text, TMapiBodyFormat::mfPlainText); break;
    case 1: Message->SetBody(text, TMapiBodyFormat::mfHTML); break;
    default: break;   // no body
    }
    // Recipients are attached only when at least one was loaded; an empty table leaves the message
    // without recipients.
    if (Recipients && Recipients->Count() > 0)
        Message->ModifyRecipients(0, *Recipients);
}

bool TSendMailMAPI::Send()
{
    Logon();
    LoadRecipients();
    Recipients->ResolveNames(true, true, "Send mail by MAPI");
    auto store = Session->GetDefaultMsgStore(MAPI_ACCESS_WRITE);
    auto outbox = store->OpenFolderByType(FOLDER_OUTBOX, MAPI_ACCESS_WRITE);
    Message = outbox->CreateMessage("IPM.Note");
    FillMessage();
    Message->SubmitMessage(true);
    return true;
}
