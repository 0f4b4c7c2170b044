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

#include "kestrow/KestrowConfig.h"
#include "kestrow/KestrowCrypto.h"

namespace {

int Usage() {
  std::cerr << "usage: kestrow-tool genkey [--key PATH]\n"
               "       kestrow-tool encrypt [--key PATH]   (value read from standard input)\n";
  return 2;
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
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  std::string keyPath;
  bool keyGiven = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--key") == 0 && i + 1 < argc) {
      keyPath = argv[++i];
      keyGiven = true;
    } else {
      return Usage();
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
