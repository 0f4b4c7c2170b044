// The settings library (the real libKestrow.so) and the wrappers over it.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <thread>
#include <vector>

#include "foundation/RutinasU.h"
#include "kestrow/KestrowConfig.h"
#include "tests/support/KestrowFixture.h"

namespace {

std::string BinaryDir() {
  const char* d = std::getenv("QUORIN_BINARY_DIR");
  return d != nullptr ? d : QUORIN_BINARY_DIR_DEFAULT;
}

// Runs a command with the given standard input; gives its exit status and
// standard output, and its standard error when asked.
int RunCommand(const std::string& command, const std::string& input, std::string& output,
               std::string* errors = nullptr) {
  const std::string inFile = "/tmp/kestrow-tool-in." + std::to_string(::getpid());
  const std::string errFile = "/tmp/kestrow-tool-err." + std::to_string(::getpid());
  {
    std::ofstream(inFile) << input;
  }
  FILE* p = ::popen((command + " < " + inFile + " 2>" + errFile).c_str(), "r");
  output.clear();
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  const int status = ::pclose(p);
  std::remove(inFile.c_str());
  if (errors != nullptr) {
    std::ifstream err(errFile);
    errors->assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  }
  std::remove(errFile.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Kestrow, SharedLibraryOffersTheSixExportsByTheirCNames) {
  void* lib = ::dlopen((BinaryDir() + "/kestrow/libKestrow.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  for (const char* name : {"_LoadSetting", "_LoadIdioma", "_LoadEngine", "_LoadDirectConnection",
                           "_GetWindowsDirectoryT", "_DecryptDB"}) {
    EXPECT_NE(::dlsym(lib, name), nullptr) << name;
  }
  // The loaded library answers like the one the program is linked with.
  KestrowFixture k;
  k.SetEngine("ORACLE");
  using TextExport = int32_t (*)(unsigned char*, int32_t);
  auto loadEngine = reinterpret_cast<TextExport>(::dlsym(lib, "_LoadEngine"));
  ASSERT_NE(loadEngine, nullptr);
  unsigned char buffer[256];
  std::memset(buffer, 0xEE, sizeof buffer);
  loadEngine(buffer, 255);
  EXPECT_EQ(LengthPrefixedText(buffer), "ORACLE");
  ::dlclose(lib);
}

TEST(Kestrow, TextAnswersFollowTheConfigurationReadAtEveryCall) {
  KestrowFixture k;
  k.SetConnectionString("User ID=u;Password=p;Data Source=h;Initial Catalog=c");
  EXPECT_EQ(LoadEngine(), "SQL");
  EXPECT_EQ(LoadIdioma(), "ES");
  EXPECT_EQ(LoadDirectConnection(), "User ID=u;Password=p;Data Source=h;Initial Catalog=c");
  EXPECT_EQ(GetWindowsDirectoryT(), k.SettingsFolder());
  TSettingsRecord settings;
  EXPECT_EQ(settings.GetLogFolder(), "");  // not filled yet
  LoadSetting(settings);
  EXPECT_EQ(settings.GetLogFolder(), k.LogFolder());

  k.SetEngine("ORACLE");
  k.SetLogFolder("/elsewhere");
  EXPECT_EQ(LoadEngine(), "ORACLE");
  LoadSetting(settings);
  EXPECT_EQ(settings.GetLogFolder(), "/elsewhere");
}

TEST(Kestrow, WrapperBufferRules) {
  // The length byte alone decides: 0 gives the empty text, 255 all 255
  // characters, bytes after the nth are never taken.
  unsigned char buffer[256];
  std::memset(buffer, 'x', sizeof buffer);
  buffer[0] = 0;
  EXPECT_EQ(LengthPrefixedText(buffer), "");
  buffer[0] = 3;
  EXPECT_EQ(LengthPrefixedText(buffer), "xxx");
  buffer[0] = 255;
  EXPECT_EQ(LengthPrefixedText(buffer), std::string(255, 'x'));

  KestrowFixture k;
  k.SetLanguage(std::string(255, 'L'));
  EXPECT_EQ(LoadIdioma(), std::string(255, 'L'));
  // A shorter answer in the same (uncleared) stack buffer: the old bytes
  // after it are not part of the result.
  k.SetLanguage("ab");
  EXPECT_EQ(LoadIdioma(), "ab");
  k.SetLanguage("");
  EXPECT_EQ(LoadIdioma(), "");
  // Longer answers are cut at 255 bytes, never inside a character.
  k.SetLanguage(std::string(300, 'M'));
  EXPECT_EQ(LoadIdioma(), std::string(255, 'M'));
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";
  k.SetLanguage(accents);
  EXPECT_EQ(LoadIdioma(), accents.substr(0, 254));
  k.SetLogFolder("/" + std::string(299, 'd'));
  TSettingsRecord settings;
  LoadSetting(settings);
  EXPECT_EQ(settings.GetLogFolder(), "/" + std::string(254, 'd'));
}

TEST(Kestrow, MissingUnreadableOrInvalidConfigurationGivesEmptyAnswersButTheDefaultLogFolder) {
  KestrowFixture k;
  std::ofstream(k.Dir() + "/invalid.conf") << "engine = SQL\nconnection = x\nlog_foldr = " << k.LogFolder() << "\n";
  for (const std::string& path : {k.Dir() + "/absent.conf", k.Dir(), k.Dir() + "/invalid.conf"}) {
    ::setenv("KESTROW_CONFIG", path.c_str(), 1);
    EXPECT_EQ(LoadEngine(), "") << path;
    EXPECT_EQ(LoadIdioma(), "");
    EXPECT_EQ(LoadDirectConnection(), "");
    EXPECT_EQ(GetWindowsDirectoryT(), "");
    // Never empty: the log would land in the working folder or in /.
    TSettingsRecord settings;
    std::memset(static_cast<void*>(&settings), 0x41, sizeof settings);
    LoadSetting(settings);
    EXPECT_EQ(settings.GetLogFolder(), "/var/log/quorin");
    EXPECT_EQ(DecryptDB(k.Encrypt("secret")), "");
  }
}

// Every fault of a settings file is named by its line; a misspelt key never
// silently gives a default. Values (the connection holds the password) are
// never quoted.
TEST(Kestrow, SettingsAreReadStrictly) {
  const std::string path = "/etc/quorin/kestrow.conf";
  const std::string good = "engine = SQL\nconnection = User ID=u;Password=s3cret;Data Source=h\n";
  const struct {
    std::string text, error;
  } cases[] = {
      {"log_foldr = /x\n" + good, ":1: unknown key \"log_foldr\" (the keys are engine, connection, language, "
                                  "log_folder, settings_folder, key_file)"},
      {good + "# comment\nlog_folder /var/log\n", ":4: not a \"key = value\" line, a comment or [kestrow]"},
      {good + "connection = Password=s3cret\n", ":3: connection is given twice (first on line 2)"},
      {"engine = sql\nconnection = x\n", ":1: engine must be SQL or ORACLE, not \"sql\""},
      {"engine = MSSQL\nconnection = x\n", ":1: engine must be SQL or ORACLE, not \"MSSQL\""},
      {"engine = SQL\nconnection =\n", ":2: connection is empty"},
      {"engine = SQL\n", ": connection is missing"},
      {"connection = x\n", ": engine is missing (SQL or ORACLE)"},
      {good + "[other]\n", ":3: unknown section [other] (only [kestrow] is allowed)"},
      {good + "[kestrow]\n", ":3: [kestrow] is allowed once, before the keys"},
      {good + "= value\n", ":3: a value without a key"},
      {good + "log_folder =\n", ":3: log_folder is empty"},
      {good + "settings_folder = var/lib\n", ":3: settings_folder must be an absolute path"},
      {good + "key_file = \n", ":3: key_file is empty"},
      {good + "bad\x01key = 1\n", ":3: unknown key (not shown: not a name) (the keys are engine, connection, language, "
                                   "log_folder, settings_folder, key_file)"},
      // Whatever the line ends, no line is read into another, and a piece of
      // the connection's value is never quoted.
      {"engine = SQLX\rconnection = User ID=u;Password=s3cret\r", ":1: engine must be SQL or ORACLE, not \"SQLX\""},
      {"engine = SQL\r\nconnection = User ID=u;Pass\rword=s3cret\r\n",
       ":2: a carriage return inside the line (the file's other lines end with line feeds)"},
      {"engine = SQL\nconnection = User ID=u;Password=s3\rcret;Data Source=h = x\n",
       ":2: a carriage return inside the line (the file's other lines end with line feeds)"},
      {"engine = SQL\rconnection = User ID=u\r[s3;cret]\r", ":3: unknown section (not shown: not a name) (only "
                                                           "[kestrow] is allowed)"},
      {"\xEF\xBB\xBF" + good, ":1: the file starts with a UTF-8 byte order mark (bytes EF BB BF); save it without one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    kestrow::Config config;
    config.Engine = "stale";
    std::string error;
    EXPECT_FALSE(kestrow::ParseConfig(c.text, path, config, error));
    EXPECT_EQ(error, path + c.error);
    EXPECT_EQ(error.find("s3cret"), std::string::npos);
    EXPECT_FALSE(config.Loaded);
    EXPECT_EQ(config.Engine, "");
  }

  // Random bytes are no settings file.
  std::string noise;
  unsigned seed = 26;
  for (int i = 0; i < 300; ++i) noise += static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  kestrow::Config config;
  std::string error;
  EXPECT_FALSE(kestrow::ParseConfig(noise, path, config, error));
  EXPECT_EQ(error.compare(0, path.size() + 1, path + ":"), 0) << error;

  // Lines ended by CR alone are lines too.
  ASSERT_TRUE(kestrow::ParseConfig("engine = SQL\rconnection = User ID=u;Password=s3cret\rlanguage = ES\r", path,
                                   config, error))
      << error;
  EXPECT_EQ(config.Connection, "User ID=u;Password=s3cret");
  EXPECT_EQ(config.Language, "ES");

  // What an operator writes: header, comments of both kinds, blanks, CR LF.
  ASSERT_TRUE(kestrow::ParseConfig("; Quorin\r\n[kestrow]\r\n\r\n# database\r\n  engine=ORACLE \r\n"
                                   "connection = scott/ENC:abc@db:1521:Q\r\nlanguage = ES\r\nkey_file = q.key\r\n",
                                   path, config, error))
      << error;
  EXPECT_EQ(config.Engine, "ORACLE");
  EXPECT_EQ(config.Connection, "scott/ENC:abc@db:1521:Q");
  EXPECT_EQ(config.ConnectionLine, 6);
  EXPECT_EQ(config.LogFolder, "/var/log/quorin");
  EXPECT_EQ(config.SettingsFolder, "/var/lib/quorin");
  EXPECT_EQ(config.KeyFile, "/etc/quorin/q.key");
}

TEST(Kestrow, DecryptRoundTripAndRefusals) {
  KestrowFixture k;
  const std::string cipher = k.Encrypt("s3cr\xC3\xA9t pass");
  EXPECT_EQ(DecryptDB(cipher), "s3cr\xC3\xA9t pass");
  EXPECT_EQ(DecryptDB(k.Encrypt("")), "");
  // Values that do not decrypt give the empty text, never the input.
  std::string tampered = cipher;
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {std::string(), std::string("plain password"), std::string("QUJD"),
                                 tampered, cipher.substr(0, cipher.size() - 4), std::string(255, '=')}) {
    EXPECT_EQ(DecryptDB(bad), "") << bad;
  }
  // A key file open to group or others, of the wrong size, or missing is
  // refused.
  for (mode_t mode : {0640, 0604, 0660, 0644}) {
    ::chmod(k.KeyPath().c_str(), mode);
    EXPECT_EQ(DecryptDB(cipher), "") << std::oct << mode;
  }
  ::chmod(k.KeyPath().c_str(), 0400);
  EXPECT_EQ(DecryptDB(cipher), "s3cr\xC3\xA9t pass");
  std::ofstream(k.Dir() + "/short.key") << "0123456789";
  ::chmod((k.Dir() + "/short.key").c_str(), 0600);
  k.SetKeyFile(k.Dir() + "/short.key");
  EXPECT_EQ(DecryptDB(cipher), "");
  k.SetKeyFile(k.Dir() + "/none.key");
  EXPECT_EQ(DecryptDB(cipher), "");
}

TEST(Kestrow, DecryptInputIsCutTo255Characters) {
  KestrowFixture k;
  // 163 bytes of plain text encrypt to 191 bytes: 255 base64 characters
  // without padding. Whatever follows them must never reach the library.
  const std::string plain(163, 'q');
  std::string cipher = k.Encrypt(plain);
  while (!cipher.empty() && cipher.back() == '=') cipher.pop_back();
  ASSERT_EQ(cipher.size(), 255u);
  EXPECT_EQ(DecryptDB(cipher + std::string(45, '!')), plain);
  EXPECT_EQ(DecryptDB(cipher.substr(0, 254) + "!"), "");
}

TEST(Kestrow, EncryptedPasswordInsideTheConnectionString) {
  KestrowFixture k;
  const std::string pw = "p@ss/w;rd";
  k.SetConnectionString("User ID=sa;Password=" + k.EncryptedValue(pw) + ";Data Source=db,1433;Initial Catalog=Q");
  EXPECT_EQ(LoadDirectConnection(), "User ID=sa;Password=" + pw + ";Data Source=db,1433;Initial Catalog=Q");
  k.SetConnectionString("scott/" + k.EncryptedValue("tiger") + "@host:1521:ORCL");
  EXPECT_EQ(LoadDirectConnection(), "scott/tiger@host:1521:ORCL");
  // A value that does not decrypt: the empty answer, nothing of the string.
  k.SetConnectionString("User ID=sa;Password=ENC:bm90IGEgY2lwaGVy;Data Source=db");
  EXPECT_EQ(LoadDirectConnection(), "");
  k.SetConnectionString("User ID=sa;Password=" + k.EncryptedValue(pw) + ";Data Source=db");
  ::chmod(k.KeyPath().c_str(), 0644);
  EXPECT_EQ(LoadDirectConnection(), "");
  // "ENC:" inside another word is left as it is.
  k.SetConnectionString("User ID=sa;Password=xENC:abc;Data Source=db");
  EXPECT_EQ(LoadDirectConnection(), "User ID=sa;Password=xENC:abc;Data Source=db");
}

TEST(Kestrow, AdminToolMakesKeysAndEncryptsValues) {
  KestrowFixture k;
  const std::string tool = BinaryDir() + "/kestrow/kestrow-tool";
  const std::string key = k.Dir() + "/operator.key";
  std::string out;
  ASSERT_EQ(RunCommand(tool + " genkey --key " + key, "", out), 0);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Never replaces an existing key.
  std::ifstream before(key, std::ios::binary);
  const std::string oldKey((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
  std::string err;
  EXPECT_EQ(RunCommand(tool + " genkey --key " + key, "", out, &err), 1);
  EXPECT_EQ(err, "kestrow-tool: " + key +
                     " exists: the values encrypted with it need it; remove it first to make a new key\n");
  std::ifstream after(key, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), oldKey);

  // encrypt reads the value from standard input and takes the configured key.
  k.SetKeyFile(key);
  ASSERT_EQ(RunCommand(tool + " encrypt", "mail password\n", out), 0);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find("mail password"), std::string::npos);
  EXPECT_EQ(DecryptDB(out.substr(0, out.find('\n'))), "mail password");
  // Nothing typed is nothing to encrypt, not a value that decrypts to "".
  for (const char* empty : {"", "\n", "\r\n"}) {
    EXPECT_EQ(RunCommand(tool + " encrypt", empty, out, &err), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "kestrow-tool: nothing to encrypt\n");
  }
  ::chmod(key.c_str(), 0644);
  EXPECT_NE(RunCommand(tool + " encrypt", "x\n", out), 0);
}

// On a terminal the value is asked for and never shown as it is typed.
TEST(Kestrow, AdminToolAsksForTheValueOnATerminalWithoutEcho) {
  KestrowFixture k;
  const std::string tool = BinaryDir() + "/kestrow/kestrow-tool";
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(tool.c_str(), tool.c_str(), "encrypt", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Everything the terminal shows until the tool ends (or the guard against
  // a hang passes); the value is typed once the prompt is there.
  std::string shown;
  bool typed = false;
  for (int rounds = 0; rounds < 300; ++rounds) {
    pollfd p{terminal, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(terminal, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the tool has ended
    shown.append(buf, static_cast<size_t>(n));
    if (!typed && shown.find("Value to encrypt: ") != std::string::npos) {
      ASSERT_EQ(::write(terminal, "typed secret\n", 13), 13);
      typed = true;
    }
  }
  ::close(terminal);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_EQ(shown.find("typed secret"), std::string::npos) << shown;
  const size_t prompt = shown.find("Value to encrypt: \r\n");
  ASSERT_NE(prompt, std::string::npos) << shown;
  const std::string rest = shown.substr(prompt + 20);
  EXPECT_EQ(DecryptDB(rest.substr(0, rest.find('\r'))), "typed secret") << shown;
}

// Before the settings are written (an operator's first steps), the key is the
// services' default one; settings that name a key file win; settings that
// cannot be read are said so instead of guessed past.
TEST(Kestrow, AdminToolKeyFileWithAndWithoutSettings) {
  KestrowFixture k;
  const std::string tool = BinaryDir() + "/kestrow/kestrow-tool";
  std::string path, error;

  k.Remove("key_file");
  ASSERT_TRUE(kestrow::KeyFilePath(path, error)) << error;
  EXPECT_EQ(path, "/etc/quorin/kestrow.key");
  k.SetKeyFile(k.Dir() + "/named.key");
  ASSERT_TRUE(kestrow::KeyFilePath(path, error)) << error;
  EXPECT_EQ(path, k.Dir() + "/named.key");
  ::setenv("KESTROW_CONFIG", (k.Dir() + "/not-written-yet.conf").c_str(), 1);
  ASSERT_TRUE(kestrow::KeyFilePath(path, error)) << error;
  EXPECT_EQ(path, "/etc/quorin/kestrow.key");
  ::setenv("KESTROW_CONFIG", k.Dir().c_str(), 1);
  EXPECT_FALSE(kestrow::KeyFilePath(path, error));
  EXPECT_EQ(error, "cannot read the settings " + k.Dir() + ": not a regular file");
  std::string out, err;
  EXPECT_EQ(RunCommand(tool + " encrypt", "x\n", out, &err), 1);
  EXPECT_EQ(err, "kestrow-tool: cannot read the settings " + k.Dir() + ": not a regular file\n");
  const std::string invalid = k.Dir() + "/invalid.conf";
  std::ofstream(invalid) << "engine = SQL\nconnection = x\nkey_fil = " << k.Dir() << "/named.key\n";
  ::setenv("KESTROW_CONFIG", invalid.c_str(), 1);
  EXPECT_EQ(RunCommand(tool + " genkey", "", out, &err), 1);
  EXPECT_EQ(err, "kestrow-tool: cannot read the settings " + invalid + ": " + invalid +
                     ":3: unknown key \"key_fil\" (the keys are engine, connection, language, log_folder, "
                     "settings_folder, key_file)\n");
  ::setenv("KESTROW_CONFIG", k.ConfigPath().c_str(), 1);

  // encrypt before genkey names the key file and the way to make it.
  ASSERT_EQ(RunCommand(tool + " encrypt", "x\n", out, &err), 1);
  EXPECT_EQ(err, "kestrow-tool: cannot open key file " + k.Dir() +
                     "/named.key: No such file or directory; make the key with \"kestrow-tool genkey\" first\n");
  ASSERT_EQ(RunCommand(tool + " genkey", "", out, &err), 0);
  EXPECT_EQ(err, "kestrow-tool: key written to " + k.Dir() + "/named.key\n");
  ASSERT_EQ(RunCommand(tool + " encrypt", "x\n", out, &err), 0) << err;
  const std::string other = k.Dir() + "/other.key";
  EXPECT_EQ(RunCommand(tool + " encrypt --key " + other, "x\n", out, &err), 1);
  EXPECT_EQ(err, "kestrow-tool: cannot open key file " + other +
                     ": No such file or directory; make the key with \"kestrow-tool genkey --key " + other +
                     "\" first\n");
}

TEST(Kestrow, ExportsAnswerFromManyThreadsAtOnce) {
  KestrowFixture k;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (GetWindowsDirectoryT() != k.SettingsFolder()) ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}
