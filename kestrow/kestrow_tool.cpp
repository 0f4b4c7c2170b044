// kestrow-tool: makes the key of the settings library and encrypts values.
//
//   kestrow-tool genkey [--key PATH]    writes a new 32-byte key (mode 0600);
//                                       never replaces an existing file
//   kestrow-tool encrypt [--key PATH]   reads one line from standard input
//                                       (on a terminal: prompted, not echoed)
//                                       and prints it encrypted (base64), for
//                                       _DecryptDB or, after "ENC:", for the
//                                       password inside the connection string;
//                                       an empty value is refused
//
// Without --key the key file is the one the settings name (KESTROW_CONFIG or
// /etc/quorin/kestrow.conf), or /etc/quorin/kestrow.key, the services' own
// default, when they name none or do not exist yet. The value is read from
// standard input so that it never stands on a command line.

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "QuorinVersion.h"
#include "kestrow/KestrowConfig.h"
#include "kestrow/KestrowCrypto.h"

namespace {

constexpr char UsageLines[] =
    "usage: kestrow-tool genkey [--key PATH]\n"
    "       kestrow-tool encrypt [--key PATH]   (value read from standard input)\n";

// A wrong command line: what was wrong (when there is a word to name), then the usage.
int Usage(const std::string& wrong = "") {
  if (!wrong.empty()) std::cerr << "kestrow-tool: " << wrong << "\n";
  std::cerr << UsageLines << "Try 'kestrow-tool --help' for more.\n";
  return 2;
}

int Help() {
  std::cout << UsageLines
            << "Makes the key of the settings library and encrypts values with it.\n"
               "\n"
               "  genkey          write a new 32-byte key (mode 0600); an existing file is\n"
               "                  never replaced: what was encrypted with it would be lost\n"
               "  encrypt         read one line from standard input (on a terminal: asked\n"
               "                  for, not shown) and print it encrypted (base64), for the\n"
               "                  table MAIL or, after \"ENC:\", for the password in the\n"
               "                  settings' connection string; an empty value is refused\n"
               "  --key PATH      the key file; without it, the one the settings name\n"
               "                  (KESTROW_CONFIG, else /etc/quorin/kestrow.conf), else\n"
               "                  /etc/quorin/kestrow.key\n"
               "  --help          show this help and exit\n"
               "  --version       show the version and exit\n"
               "\n"
               "Exit status: 0 done, 1 failed, 2 wrong command line.\n"
            << std::flush;
  return std::cout ? 0 : 1;
}

// Echo of the terminal, off while a value is typed; given back on every way
// out, a signal included.
termios savedTerminal;
volatile sig_atomic_t echoOff = 0;

void RestoreEcho() {
  if (echoOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  echoOff = 0;
}

void RestoreEchoAndDie(int sig) {
  RestoreEcho();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// One line of standard input; on a terminal asked for with a prompt and read
// without echo. False when it cannot be read.
bool ReadValue(std::string& value) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  if (terminal && ::tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, RestoreEchoAndDie);
    termios quiet = savedTerminal;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    // Echo off before the prompt shows: nothing typed after it is ever seen.
    echoOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    std::cerr << "Value to encrypt: " << std::flush;
  }
  std::getline(std::cin, value);
  RestoreEcho();
  if (std::cin.bad()) return false;
  if (!value.empty() && value.back() == '\r') value.pop_back();
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command given");
  const std::string command = argv[1];
  if (argc == 2 && command == "--help") return Help();
  if (argc == 2 && command == "--version") {
    std::cout << "kestrow-tool " << QuorinVersion << "\n" << std::flush;
    return std::cout ? 0 : 1;
  }
  if (command != "genkey" && command != "encrypt") return Usage("unknown command \"" + command + "\"");
  std::string keyPath;
  bool keyGiven = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--key") == 0 && i + 1 < argc) {
      keyPath = argv[++i];
      keyGiven = true;
    } else {
      return Usage(std::strcmp(argv[i], "--key") == 0 ? "--key needs a path"
                                                     : "unknown option \"" + std::string(argv[i]) + "\"");
    }
  }
  if (keyPath.empty()) {
    std::string error;
    if (!kestrow::KeyFilePath(keyPath, error)) {
      std::cerr << "kestrow-tool: " << error << "\n";
      return 1;
    }
  }

  if (command == "genkey") {
    std::string error;
    if (!kestrow::GenerateKeyFile(keyPath, error)) {
      std::cerr << "kestrow-tool: " << error << "\n";
      return 1;
    }
    std::cerr << "kestrow-tool: key written to " << keyPath << "\n";
    return 0;
  }
  if (command == "encrypt") {
    kestrow::Key key{};
    std::string error;
    if (!kestrow::ReadKeyFile(keyPath, key, error)) {
      struct stat st {};
      if (::lstat(keyPath.c_str(), &st) != 0)
        error += "; make the key with \"kestrow-tool genkey" + std::string(keyGiven ? " --key " + keyPath : "") +
                 "\" first";
      std::cerr << "kestrow-tool: " << error << "\n";
      return 1;
    }
    std::string value;
    if (!ReadValue(value)) {
      key.fill(0);
      std::cerr << "kestrow-tool: cannot read the value\n";
      return 1;
    }
    if (value.empty()) {
      key.fill(0);
      std::cerr << "kestrow-tool: nothing to encrypt\n";
      return 1;
    }
    const std::string encrypted = kestrow::EncryptValue(key, value);
    key.fill(0);
    std::fill(value.begin(), value.end(), '\0');
    if (encrypted.empty()) {
      std::cerr << "kestrow-tool: encryption failed\n";
      return 1;
    }
    std::cout << encrypted << "\n";
    return 0;
  }
  return Usage();
}
