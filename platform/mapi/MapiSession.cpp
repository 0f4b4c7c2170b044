/*
 * Presents the local sendmail program as a MAPI session. SetActive checks that the program is
 * executable and remembers its path, and the store, folder and message objects each carry that
 * path down. Recipients are added as text, resolved through ParseMailbox, then copied into a
 * message by ModifyRecipients, which needs every one of them resolved. SubmitMessage builds MIME,
 * writes it to the program's input through a socket pair, and waits for the program to exit, with
 * one deadline for the whole submission. GetAddressBook and GetDefaultMsgStore throw before logon.
 */
#include "platform/mapi/MapiSession.h"

#include <sys/stat.h>

#include "platform/process/ChildWait.h"
#include "platform/process/SpawnAttributes.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <system_error>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/mail/MailAddress.h"
#include "platform/mail/MimeMessage.h"

extern char** environ;

std::string SendmailProgramPath()
{
    // A non-empty environment value wins; otherwise the default path is used.
    const char* p = std::getenv("QUORIN_SENDMAIL");
    if (p && *p) return p;
    return "/usr/sbin/sendmail";
}

bool MailProgramNeedsSetId(const std::string& program)
{
    struct stat st {};
    struct stat postdrop {};
    // A failed stat counts as no set-id bit. The result is also true whenever a set-gid
    // /usr/sbin/postdrop exists, whatever program is passed.
    const bool setId = ::stat(program.c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)) != 0;
    const bool postfix = ::stat("/usr/sbin/postdrop", &postdrop) == 0 && (postdrop.st_mode & S_ISGID) != 0;
    return setId || postfix;
}

// ---- text conversion ----------------------------------------------------

std::u16string MapiUtf8ToUtf16(const std::string& s)
{
    std::u16string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = (unsigned char)s[i];
        // A byte that does not start a valid sequence becomes U+FFFD and consumes only itself, so
        // decoding resumes at the next byte.
        unsigned cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 || (c & 0xF0) == 0xE0 || (c & 0xF8) == 0xF0) {
            // The lead byte gives the length: 110xxxxx means 2, 1110xxxx means 3, 11110xxx means
            // 4. A sequence cut short by the end of the string fails.
            const std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
            unsigned v = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
            bool ok = i + n <= s.size();
            for (std::size_t k = 1; ok && k < n; ++k) {
                const unsigned char d = (unsigned char)s[i + k];
                if ((d & 0xC0) != 0x80) ok = false;
                else v = v << 6 | (d & 0x3F);
            }
            // Overlong forms, values above U+10FFFF and surrogates are rejected. For C0 80 the
            // value 0 is below 0x80, so each of the two bytes becomes U+FFFD.
            const unsigned minimum = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
            if (ok && v >= minimum && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                cp = v;
                len = n;
            }
        }
        // Code points above the BMP become a surrogate pair; U+1F600 gives 0xF600, split into D83D
        // and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += (char16_t)(0xD800 + (cp >> 10));
            out += (char16_t)(0xDC00 + (cp & 0x3FF));
        } else {
            out += (char16_t)cp;
        }
        i += len;
    }
    return out;
}

std::string MapiUtf16ToUtf8(const std::u16string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned cp = s[i];
        // A high surrogate followed by a low one is combined; any other surrogate becomes U+FFFD
        // before UTF-8 encoding.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += (char)cp;
        } else if (cp < 0x800) {
            out += (char)(0xC0 | cp >> 6);
            out += (char)(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += (char)(0xE0 | cp >> 12);
            out += (char)(0x80 | (cp >> 6 & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        } else {
            out += (char)(0xF0 | cp >> 18);
            out += (char)(0x80 | (cp >> 12 & 0x3F));
            out += (char)(0x80 | (cp >> 6 & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// ---- recipients ----------------------------------------------------------

void TMapiRecipientTable::Add(const std::string& text, int recipientType)
{
    // Only ';' separates recipients here. Each piece stays unresolved with an empty Address until
    // ResolveNames runs.
    for (const std::string& piece : SplitAddressList(text, ";")) {
        TMapiRecipient r;
        r.Name = piece;
        r.Type = recipientType;
        items_.push_back(r);
    }
}

void TMapiRecipientTable::ResolveNames(bool, bool raiseOnFailure, const std::string&)
{
    // Every item is parsed again, even one already resolved. A success keeps only the address and
    // drops the display name. A failure without raiseOnFailure leaves the item unresolved, and
    // ModifyRecipients later throws for it.
    for (TMapiRecipient& r : items_) {
        TMailbox box;
        if (ParseMailbox(r.Name, box)) {
            r.Address = box.Address;
            r.Resolved = true;
        } else if (raiseOnFailure) {
            throw TMapiError("Unresolved recipient: " + PrintableForMessage(r.Name));
        }
    }
}

std::shared_ptr<TMapiRecipientTable> TMapiAddressBook::CreateRecipientTable()
{
    return std::make_shared<TMapiRecipientTable>();
}

// ---- session, store, folder ----------------------------------------------

TMapiSession::~TMapiSession() { active_ = false; }

void TMapiSession::SetActive(bool active)
{
    // Logging off only clears the flag; program_ keeps the last path.
    if (!active) {
        active_ = false;
        return;
    }
    if (active_) return;
    const std::string program = SendmailProgramPath();
    // The executable check is the whole logon. AfterLogon runs only on a fresh logon, after
    // active_ is set.
    if (::access(program.c_str(), X_OK) != 0)
        throw TMapiError("MAPI logon failed: no mail program at " + PrintableForMessage(program));
    program_ = program;
    active_ = true;
    if (AfterLogon) AfterLogon();
}

void TMapiSession::RequireLogon() const
{
    if (!active_) throw TMapiError("MAPI session not logged on");
}

std::shared_ptr<TMapiAddressBook> TMapiSession::GetAddressBook()
{
    RequireLogon();
    return std::make_shared<TMapiAddressBook>();
}

std::shared_ptr<TMapiMsgStore> TMapiSession::GetDefaultMsgStore(int)
{
    RequireLogon();
    return std::make_shared<TMapiMsgStore>(program_);
}

std::shared_ptr<TMapiFolder> TMapiMsgStore::OpenFolderByType(int folderType, int)
{
    // The Outbox is the only folder; the access argument is ignored.
    if (folderType != FOLDER_OUTBOX) throw TMapiError("Folder not found");
    return std::make_shared<TMapiFolder>(program_);
}

std::shared_ptr<TMapiMessage> TMapiFolder::CreateMessage(const std::string& messageClass)
{
    return std::make_shared<TMapiMessage>(program_, messageClass);
}

// ---- message -------------------------------------------------------------

TMapiMessage::TMapiMessage(std::string program, std::string messageClass)
    : program_(std::move(program)), messageClass_(std::move(messageClass))
{
}

void TMapiMessage::SetPropString(unsigned tag, const std::u16string& value)
{
    // The subject is the only property accepted, and it is stored as UTF-8.
    if (tag != PR_SUBJECT_W) throw TMapiError("Property not supported");
    subject_ = MapiUtf16ToUtf8(value);
}

void TMapiMessage::SetBody(const std::string& text, TMapiBodyFormat format)
{
    body_ = text;
    format_ = format;
    hasBody_ = true;
}

void TMapiMessage::ModifyRecipients(int, const TMapiRecipientTable& table)
{
    // The list is cleared first. When an unresolved recipient throws, the recipients copied before
    // it stay in the message.
    recipients_.clear();
    for (const TMapiRecipient& r : table.Items()) {
        if (!r.Resolved) throw TMapiError("Unresolved recipient: " + PrintableForMessage(r.Name));
        recipients_.push_back(r);
    }
}

std::string TMapiMessage::BuildMime() const
{
    TMimeMessage message;
    // Only MAPI_TO recipients are written as To headers, with no display name. The program runs
    // with -t, so recipients of other types get nothing.
    for (const TMapiRecipient& r : recipients_)
        if (r.Type == MAPI_TO) message.To.push_back(TMailbox{"", r.Address});
    message.Subject = subject_;
    if (hasBody_) {
        message.BodyType = format_ == TMapiBodyFormat::mfHTML ? TMimeBodyType::Html : TMimeBodyType::Plain;
        message.Body = body_;
    }
    const std::string m = WriteMime(message);
    // A mail program reads lines ended by LF.
    std::string out;
    out.reserve(m.size());
    // Removes the CR of each CR LF and makes sure the text ends with a newline.
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (m[i] == '\r' && i + 1 < m.size() && m[i + 1] == '\n') continue;
        out += m[i];
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

namespace {

std::chrono::milliseconds mailProgramTimeout = std::chrono::minutes(2);

// Writes the whole text to the socket unless the deadline passes first.
bool WriteUntil(int fd, const std::string& text, std::chrono::steady_clock::time_point deadline)
{
    std::size_t off = 0;
    while (off < text.size()) {
        // MSG_DONTWAIT keeps each send from blocking, and MSG_NOSIGNAL turns a closed reader into
        // an error instead of SIGPIPE. poll waits for room, at most for the time left; its result
        // is not needed because the loop checks the deadline again.
        const ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
    return true;
}

}  // namespace

void SetMailProgramTimeout(std::chrono::milliseconds timeout) { mailProgramTimeout = timeout; }

void TMapiMessage::SubmitMessage(bool)
{
    if (recipients_.empty()) throw TMapiError("The message has no recipients");
    const std::string mime = BuildMime();

    int sv[2];
    // One end becomes the program's standard input. SOCK_CLOEXEC keeps both ends out of the
    // program except through the dup2 below.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        throw TMapiError(std::string("MAPI submit failed: ") + std::strerror(errno));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The program gets no other descriptor of the service (channel, database).
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // A group of its own, so that a program that does not end in time goes
    // with every process it started.
    const TCleanSpawnAttributes attr(POSIX_SPAWN_SETPGROUP);
    // The argument strings are copied into writable buffers because posix_spawn takes char*.
    std::string arg0 = program_, argT = "-t", argI = "-i";
    char* argv[] = {arg0.data(), argT.data(), argI.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program_.c_str(), &fa, attr.Get(), argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        throw TMapiError("MAPI submit failed: cannot start " + PrintableForMessage(program_) + ": "
                         + std::strerror(rc));
    }

    const auto deadline = std::chrono::steady_clock::now() + mailProgramTimeout;
    // The write result is kept, and the exit status is checked before it.
    const bool complete = WriteUntil(sv[0], mime, deadline);
    ::shutdown(sv[0], SHUT_WR);
    ::close(sv[0]);

    int status = 0;
    try {
        // The deadline is the same one used for writing. On time-out the negative pid signals the
        // program's process group, and a wait without limit then reaps the program.
        if (!WaitChildUntil(pid, status, deadline)) {
            ::kill(-pid, SIGKILL);
            WaitChildUntil(pid, status, std::chrono::steady_clock::time_point::max());
            throw TMapiError("MAPI submit failed: the mail program did not end within "
                             + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                  mailProgramTimeout).count())
                             + " seconds");
        }
    } catch (const std::system_error& e) {
        throw TMapiError(std::string("MAPI submit failed: ") + e.what());
    }
    // A signal is checked first, then a non-zero status, then an incomplete write, so a program
    // that exits 0 without reading everything still fails.
    if (WIFSIGNALED(status))
        throw TMapiError("MAPI submit failed: the mail program was ended by signal "
                         + std::to_string(WTERMSIG(status)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw TMapiError("MAPI submit failed: the mail program ended with status "
                         + std::to_string(WEXITSTATUS(status)));
    if (!complete)
        throw TMapiError("MAPI submit failed: the mail program did not read the whole message");
}
