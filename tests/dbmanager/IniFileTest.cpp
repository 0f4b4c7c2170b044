#include "platform/text/IniFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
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
