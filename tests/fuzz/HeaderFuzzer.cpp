// The message writer's header lines, for any subject and sender's display
// name (the first byte splits the rest into the two): every line within 78
// characters, 76 where it holds an encoded word, ASCII, no line break but the
// folds, every encoded word strict UTF-8 on its own, and the fields read back
// as the texts after the control-character rule. A name that the mail row
// cannot carry is refused by the address reader, and nothing is written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/mail/MailAddress.h"
#include "platform/mail/MimeMessage.h"
#include "platform/text/CodePage.h"
#include "tests/mail/HeaderDecoding.h"

namespace {

using namespace headerdecoding;

const char kSender[] = "sender@quorin.test";
const char kReceiver[] = "rcpt@example.test";

void Check(bool ok, const char* what, const std::string& header) {
  if (ok) return;
  std::fprintf(stderr, "%s\n%s\n", what, header.c_str());
  std::abort();
}

// The name as a mail row writes it: a quoted string, '"' and '\' escaped.
std::string QuotedRow(const std::string& name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\" <" + kSender + ">";
}

bool HasLineBreakOrControl(const std::string& text) {
  for (const unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t subjectSize = (size - 1) * data[0] / 255;
  const std::string subject(reinterpret_cast<const char*>(data) + 1, subjectSize);
  const std::string name(reinterpret_cast<const char*>(data) + 1 + subjectSize, size - 1 - subjectSize);

  // The row's quoted name comes back whole, or is refused for a character
  // that could break the header line.
  TMailbox parsed;
  if (ParseMailbox(QuotedRow(name), parsed))
    Check(parsed.Display == name && parsed.Address == kSender, "the row's name read back changed", QuotedRow(name));
  else
    Check(HasLineBreakOrControl(name), "a quoted name refused", QuotedRow(name));

  TMimeMessage m;
  m.From = {{name, kSender}};
  m.ReplyTo = m.From;
  m.To = {{"", kReceiver}};
  m.Subject = subject;
  const std::string message = WriteMime(m);
  const std::string header = message.substr(0, message.find("\r\n\r\n") + 2);

  // Lines: short, ASCII, each a field of its own or a fold of the one before.
  const char* const fields[] = {"From:", "Reply-To:", "To:", "Subject:", "Date:", "MIME-Version:"};
  size_t nextField = 0;
  std::vector<std::string> unfolded;
  for (size_t start = 0; start < header.size();) {
    const size_t end = header.find("\r\n", start);
    const std::string line = header.substr(start, end - start);
    start = end + 2;
    const bool word = line.find(kWordStart) != std::string::npos;
    Check(line.size() <= (word ? 76u : 78u), "a line too long", header);
    for (const unsigned char c : line) Check((c >= 0x20 && c < 0x7f) || c == '\t', "a byte out of place", header);
    if (line.compare(0, 1, " ") == 0) {
      Check(!unfolded.empty() && line.find_first_not_of(' ') != std::string::npos, "a stray fold", header);
      Check(line.compare(0, 2, "  ") != 0 && line.compare(0, 2, " \t") != 0, "a fold before a run of blanks", header);
      unfolded.back() += line;
    } else {
      Check(nextField < sizeof fields / sizeof *fields && line.rfind(fields[nextField], 0) == 0, "a line out of place",
            header);
      unfolded.push_back(line.substr(std::string(fields[nextField]).size()));
      ++nextField;
    }
  }
  Check(nextField == sizeof fields / sizeof *fields, "a field missing", header);

  // The fields read back.
  std::string text;
  Check(DecodeText(unfolded[3], text), "the subject does not decode", header);
  Check(text == SanitizeCodePage(BlankControlCharacters(subject)), "the subject read back changed", header);
  for (size_t i = 0; i < 2; ++i) {
    std::string phrase, address;
    Check(DecodeMailbox(unfolded[i], phrase, address), "a mailbox does not decode", header);
    Check(phrase == SanitizeCodePage(BlankControlCharacters(name)) && address == kSender,
          "the display name read back changed", header);
  }
  Check(unfolded[2] == std::string(" ") + kReceiver, "the receiver changed", header);
  return 0;
}
