#pragma once
// The machine's local mail system, in the shape the mail service expects of a
// MAPI session: logon, address book with a recipient list, the Outbox of the
// default store, message creation and submission.
//
// Logon finds the sendmail program (QUORIN_SENDMAIL, else /usr/sbin/sendmail).
// The address book resolves a recipient as a plain mail address. Submitting a
// message writes it as MIME to "<program> -t -i": recipients are read from the
// message headers, nothing of the message ever goes on the command line. The
// program starts with an empty signal mask and default dispositions, in a
// process group of its own. A program that cannot be started, does not read
// the whole message, ends with a non-zero status or has not ended within the
// time-out (2 minutes; it is then killed with its group) fails the submission.
//
// Every failure raises TMapiError.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class TMapiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr int MAPI_TO = 1;
constexpr int FOLDER_OUTBOX = 4;
constexpr int MAPI_ACCESS_WRITE = 1;
constexpr unsigned PR_SUBJECT_W = 0x0037001F;

enum class TMapiBodyFormat { mfPlainText, mfHTML };

struct TMapiRecipient {
    std::string Name;      // as given
    std::string Address;   // after ResolveNames
    int Type = MAPI_TO;
    bool Resolved = false;
};

class TMapiRecipientTable {
public:
    void Clear() { items_.clear(); }
    // Splits the text at ";" and adds each piece as one recipient of the type.
    void Add(const std::string& text, int recipientType);
    int Count() const { return static_cast<int>(items_.size()); }
    const std::vector<TMapiRecipient>& Items() const { return items_; }
    // Resolves each recipient; an unresolvable one raises when raiseOnFailure.
    // No dialog can be shown here: allowDialog and caption change nothing.
    void ResolveNames(bool allowDialog, bool raiseOnFailure, const std::string& caption);

private:
    std::vector<TMapiRecipient> items_;
};

class TMapiAddressBook {
public:
    std::shared_ptr<TMapiRecipientTable> CreateRecipientTable();
};

class TMapiMessage {
public:
    explicit TMapiMessage(std::string program, std::string messageClass);
    void SetPropString(unsigned tag, const std::u16string& value);
    void SetBody(const std::string& text, TMapiBodyFormat format);
    // flags 0: the recipients are replaced by those of the table.
    void ModifyRecipients(int flags, const TMapiRecipientTable& table);
    void SubmitMessage(bool keepCopy);

    const std::string& MessageClass() const { return messageClass_; }
    // The MIME text Submit writes (exposed for tests).
    std::string BuildMime() const;

private:
    std::string program_;
    std::string messageClass_;
    std::string subject_;   // UTF-8
    bool hasBody_ = false;
    std::string body_;
    TMapiBodyFormat format_ = TMapiBodyFormat::mfPlainText;
    std::vector<TMapiRecipient> recipients_;
};

class TMapiFolder {
public:
    explicit TMapiFolder(std::string program) : program_(std::move(program)) {}
    std::shared_ptr<TMapiMessage> CreateMessage(const std::string& messageClass);

private:
    std::string program_;
};

class TMapiMsgStore {
public:
    explicit TMapiMsgStore(std::string program) : program_(std::move(program)) {}
    std::shared_ptr<TMapiFolder> OpenFolderByType(int folderType, int access);

private:
    std::string program_;
};

struct TMapiLogonInfo {
    bool UseExtendedMapi = false;
    std::string ProfileName;
    std::string Password;
};

class TMapiSession {
public:
    TMapiSession() = default;
    ~TMapiSession();
    TMapiSession(const TMapiSession&) = delete;
    TMapiSession& operator=(const TMapiSession&) = delete;

    TMapiLogonInfo LogonInfo;
    std::function<void()> AfterLogon;

    // Logs on when not logged on yet; a second call does nothing.
    void SetActive(bool active);
    bool GetActive() const { return active_; }

    std::shared_ptr<TMapiAddressBook> GetAddressBook();
    std::shared_ptr<TMapiMsgStore> GetDefaultMsgStore(int access);

    const std::string& Program() const { return program_; }

private:
    void RequireLogon() const;
    bool active_ = false;
    std::string program_;
};

// The sendmail program the logon would use (QUORIN_SENDMAIL or the default).
std::string SendmailProgramPath();

// Whether the mail program works only with set-id rights: it is set-uid or
// set-gid itself (exim), or postfix's, whose sendmail hands the mail to the
// set-gid postdrop. A service run without new privileges cannot use it.
bool MailProgramNeedsSetId(const std::string& program);

// How long a submission waits for the mail program (2 minutes); tests shorten it.
void SetMailProgramTimeout(std::chrono::milliseconds timeout);

// UTF-8 <-> UTF-16; what cannot be represented becomes U+FFFD.
std::u16string MapiUtf8ToUtf16(const std::string& text);
std::string MapiUtf16ToUtf8(const std::u16string& text);
