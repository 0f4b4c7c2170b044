#include "platform/text/IniFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vrt-ini-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

TEST(IniFindValue, TrimsBlanksAndOnePairOfQuotesAndIgnoresCase) {
  const std::string text =
      "; comment\n[Other]\nTimerKVTR=1\n[vrtx]\r\n  timerkvtr =  \"\"42\"\"  \r\n"
      "TimerZOLN='7'\nTimerQY=\"8'\n";
  std::string v;
  ASSERT_TRUE(IniFindValue(text, "VRTX", "TimerKVTR", v));
  EXPECT_EQ(v, "\"42\"");
  ASSERT_TRUE(IniFindValue(text, "VRTX", "TimerZOLN", v));
  EXPECT_EQ(v, "7");
  ASSERT_TRUE(IniFindValue(text, "VRTX", "TimerQY", v));
  EXPECT_EQ(v, "\"8'");
  EXPECT_FALSE(IniFindValue(text, "VRTX", "TimerRHU", v));
  EXPECT_FALSE(IniFindValue(text, "Missing", "TimerKVTR", v));
}

TEST(IniSetValue, KeepsEveryOtherLine) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      // no file yet
      {"", "[VRTX]\nTimerZOLN=600\n"},
      // the key is replaced in place, other sections untouched
      {"[A]\nTimerZOLN=1\n[VRTX]\r\nTimerKVTR=30\r\ntimerzoln = 5 \r\n[B]\r\nx=y\r\n",
       "[A]\nTimerZOLN=1\n[VRTX]\r\nTimerKVTR=30\r\ntimerzoln=600\r\n[B]\r\nx=y\r\n"},
      // a new key goes after the section's last line, before blank lines
      {"[VRTX]\nTimerKVTR=30\n\n[B]\nx=y", "[VRTX]\nTimerKVTR=30\nTimerZOLN=600\n\n[B]\nx=y"},
      // a missing section is appended, also after a last line without end
      {"[B]\nx=y", "[B]\nx=y\n[VRTX]\nTimerZOLN=600\n"},
      {"[VRTX]", "[VRTX]\nTimerZOLN=600\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IniSetValue(c.before, "VRTX", "TimerZOLN", "600"), c.after) << c.before;
}

TEST(TIniFile, ReadsDefaultsWhenMissingAndWritesOneKey) {
  TempDir dir;
  const std::string path = dir.File("rhusettings.ini");
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadInteger("VRTX", "TimerKVTR", 30), 30);

  Spit(path, "[Suite]\nName=x\n[VRTX]\nTimerKVTR=0x3C\nTimerQY=$3C\nTimerRHU=abc\nTimerPWE=\n");
  EXPECT_EQ(ini.ReadInteger("VRTX", "TimerKVTR", 30), 60);
  EXPECT_EQ(ini.ReadInteger("VRTX", "TimerQY", 86400), 60);
  EXPECT_EQ(ini.ReadInteger("VRTX", "TimerRHU", 21600), 21600);
  EXPECT_EQ(ini.ReadInteger("VRTX", "TimerPWE", 30), 30);

  ini.WriteInteger("VRTX", "TimerZOLN", -600);
  EXPECT_EQ(Slurp(path),
            "[Suite]\nName=x\n[VRTX]\nTimerKVTR=0x3C\nTimerQY=$3C\nTimerRHU=abc\nTimerPWE=\n"
            "TimerZOLN=-600\n");
  EXPECT_EQ(ini.ReadInteger("VRTX", "TimerZOLN", 43200), -600);
}

TEST(TIniFile, FailedWriteRaisesAndKeepsTheFile) {
  TempDir dir;
  // A folder that does not exist.
  TIniFile missing(dir.File("nope/rhusettings.ini"));
  try {
    missing.WriteInteger("VRTX", "TimerKVTR", 5);
    FAIL() << "no exception";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + dir.File("nope/rhusettings.ini"));
  }
  // A folder in the file's place.
  ASSERT_EQ(::mkdir(dir.File("rhusettings.ini").c_str(), 0755), 0);
  TIniFile folder(dir.File("rhusettings.ini"));
  EXPECT_THROW(folder.WriteInteger("VRTX", "TimerKVTR", 5), EIniFileException);
  EXPECT_THROW(folder.ReadInteger("VRTX", "TimerKVTR", 30), EIniFileException);
}

TEST(TIniFile, ConcurrentWritersLoseNoKey) {
  TempDir dir;
  const std::string path = dir.File("rhusettings.ini");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      TIniFile ini(path);
      for (int i = 0; i < 20; ++i) ini.WriteInteger("VRTX", "Key" + std::to_string(t), i);
    });
  for (auto& th : threads) th.join();
  TIniFile ini(path);
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ini.ReadInteger("VRTX", "Key" + std::to_string(t), -1), 19);
}

// A write reaches the file the operator set up: through its links, with its
// owner and mode.
TEST(TIniFile, WriteKeepsLinksOwnerAndMode) {
  struct Case {
    const char* what;
    // Makes the path that is written to, for the real file at `real`.
    std::function<std::string(const TempDir&, const std::string& real)> make;
  } cases[] = {
      {"the file itself", [](const TempDir&, const std::string& real) { return real; }},
      {"an absolute symbolic link",
       [](const TempDir& d, const std::string& real) {
         EXPECT_EQ(::symlink(real.c_str(), d.File("app/rhusettings.ini").c_str()), 0);
         return d.File("app/rhusettings.ini");
       }},
      {"a relative link to a relative link",
       [](const TempDir& d, const std::string&) {
         EXPECT_EQ(::symlink("../shared/real.ini", d.File("shared/hop.ini").c_str()), 0);
         EXPECT_EQ(::symlink("../shared/hop.ini", d.File("app/rhusettings.ini").c_str()), 0);
         return d.File("app/rhusettings.ini");
       }},
      {"a second hard link",
       [](const TempDir& d, const std::string& real) {
         EXPECT_EQ(::link(real.c_str(), d.File("app/rhusettings.ini").c_str()), 0);
         return d.File("app/rhusettings.ini");
       }},
  };
  // Root can give the file another owner, which the write must keep.
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.File("app").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.File("shared").c_str(), 0755), 0);
    const std::string real = dir.File("shared/real.ini");
    Spit(real, "[VRTX]\nTimerKVTR=30\n");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    if (root) {
      ASSERT_EQ(::chown(real.c_str(), 4321, 4322), 0);
    }
    const std::string path = c.make(dir, real);
    struct stat before;
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    TIniFile(path).WriteInteger("VRTX", "TimerKVTR", 90);

    EXPECT_EQ(Slurp(real), "[VRTX]\nTimerKVTR=90\n");
    struct stat after, file;
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << "the path stays what it was";
    ASSERT_EQ(::stat(real.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0640u);
    if (root) {
      EXPECT_EQ(file.st_uid, 4321u);
      EXPECT_EQ(file.st_gid, 4322u);
    }
    EXPECT_EQ(TIniFile(path).ReadInteger("VRTX", "TimerKVTR", 30), 90);
  }
}

// A writable file in a folder the writer may not write to is written in place.
TEST(TIniFile, WritesInPlaceWhereNoFileCanBeMadeBesideIt) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string locked = dir.File("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  const std::string path = locked + "/rhusettings.ini";
  Spit(path, "[VRTX]\nTimerKVTR=30\n; a comment longer than what replaces it\n");
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // The write runs in a child process, as an unprivileged user when the test
  // runs as root (root may write to any folder).
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    try {
      TIniFile(path).WriteInteger("VRTX", "TimerKVTR", 5);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "cannot become an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write failed";
  EXPECT_EQ(Slurp(path), "[VRTX]\nTimerKVTR=5\n; a comment longer than what replaces it\n");
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  ::chmod(locked.c_str(), 0755);
}
