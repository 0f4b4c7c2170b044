#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "foundation/ExceptionLog.h"
#include "foundation/RutinasU.h"
#include "tests/support/KestrowFixture.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos));  // not ended by CR LF
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// "[<prefix><date> <time>]  -   <text>" with the locale's %x and %X; gives
// the text.
bool MatchLine(const std::string& line, const std::string& prefix, std::string& text) {
  const std::string start = "[" + prefix;
  if (line.compare(0, start.size(), start) != 0) return false;
  const std::size_t close = line.find("]  -   ", start.size());
  if (close == std::string::npos) return false;
  const std::string stamp = line.substr(start.size(), close - start.size());
  const std::size_t blank = stamp.rfind(' ');
  if (blank == std::string::npos || blank == 0 || blank + 1 == stamp.size()) return false;
  if (stamp.find(']') != std::string::npos) return false;
  text = line.substr(close + 7);
  return true;
}

bool MatchLine(const std::string& line, const std::string& prefix) {
  std::string text;
  return MatchLine(line, prefix, text);
}

// The time stamp of a Vaultren line: what stands between "[" and "]  -   ".
std::string StampOf(const std::string& line) {
  const std::size_t close = line.find("]  -   ");
  return close == std::string::npos || line.empty() ? "" : line.substr(1, close - 1);
}

// Sets the time locale and the time zone for one test and brings back what
// the process had before, so that no later test depends on the order.
class TimeSettings {
 public:
  TimeSettings() : locale_(std::setlocale(LC_TIME, nullptr)) {
    if (const char* tz = std::getenv("TZ")) tz_ = tz, hadTz_ = true;
  }
  ~TimeSettings() {
    std::setlocale(LC_TIME, locale_.c_str());
    if (hadTz_) ::setenv("TZ", tz_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  void Locale(const char* name) { std::setlocale(LC_TIME, name); }
  void Zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::string locale_;
  std::string tz_;
  bool hadTz_ = false;
};

}  // namespace

TEST(ExceptionLog, LinesOfBothProgramsThroughTheSettingsRecord) {
  KestrowFixture k;
  TSettingsRecord settings;
  LoadSetting(settings);
  WriteLog(CourivexLog, settings.GetLogFolder(), "ServiceStart", LOG_NOTICE);
  WriteLog(VaultrenLog, settings.GetLogFolder(), "Row 13: failed", LOG_NOTICE);
  WriteLog(CourivexLog, settings.GetLogFolder(), "two\r\nlines", LOG_NOTICE);

  const auto courivex = Lines(ReadFile(k.LogFolder() + "/ExceptionCourivex.dny"));
  ASSERT_EQ(courivex.size(), 3u);
  std::string m;
  ASSERT_TRUE(MatchLine(courivex[0], "7.2.0.35 ", m)) << courivex[0];
  EXPECT_EQ(m, "ServiceStart");
  EXPECT_TRUE(MatchLine(courivex[1], "7.2.0.35 ", m)) << courivex[1];
  EXPECT_EQ(m, "two");
  EXPECT_EQ(courivex[2], "lines");

  const auto vaultren = Lines(ReadFile(k.LogFolder() + "/ExceptionVaultren.dny"));
  ASSERT_EQ(vaultren.size(), 1u);
  ASSERT_TRUE(MatchLine(vaultren[0], "", m)) << vaultren[0];
  EXPECT_EQ(m, "Row 13: failed");
  // Without the nine characters after the bracket a Courivex line is a
  // Vaultren line.
  std::string stripped = courivex[0];
  ASSERT_EQ(stripped.substr(1, 9), "7.2.0.35 ");
  stripped.erase(1, 9);
  EXPECT_TRUE(MatchLine(stripped, "", m)) << stripped;
}

TEST(ExceptionLog, TimeStampDropsTheTimeOnlyInTheFirstSecondAfterMidnight) {
  TimeSettings settings;
  settings.Locale("C");
  const struct {
    int hour, minute, second;
    const char* stamp;
  } cases[] = {
      {0, 0, 0, "03/05/26"},
      {0, 0, 1, "03/05/26 00:00:01"},
      {0, 1, 0, "03/05/26 00:01:00"},
      {0, 59, 0, "03/05/26 00:59:00"},
      {1, 0, 0, "03/05/26 01:00:00"},
      {12, 0, 0, "03/05/26 12:00:00"},
      {23, 59, 59, "03/05/26 23:59:59"},
  };
  for (const auto& c : cases) {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    EXPECT_EQ(LogTimeStamp(t), c.stamp) << c.hour << ":" << c.minute << ":" << c.second;
  }
}

TEST(ExceptionLog, TimeStampIsTheLocalTime) {
  // Fourteen hours east of UTC: a stamp taken in UTC never matches.
  TimeSettings settings;
  settings.Zone("QRT-14");
  KestrowFixture k;
  const std::time_t before = std::time(nullptr);
  WriteLog(VaultrenLog, k.LogFolder(), "when", LOG_NOTICE);
  const std::time_t after = std::time(nullptr);
  const auto lines = Lines(ReadFile(k.LogFolder() + "/ExceptionVaultren.dny"));
  ASSERT_EQ(lines.size(), 1u);
  std::set<std::string> local, utc;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm tm{};
    local.insert(LogTimeStamp(*localtime_r(&t, &tm)));
    utc.insert(LogTimeStamp(*gmtime_r(&t, &tm)));
  }
  const std::string stamp = StampOf(lines[0]);
  EXPECT_EQ(local.count(stamp), 1u) << lines[0];
  EXPECT_EQ(utc.count(stamp), 0u) << lines[0];
}

TEST(ExceptionLog, TimeStampFollowsTheSystemLocale) {
  // A German locale compiled into a folder of the test's own: its short date
  // is day.month.year with four digits, its long time hours:minutes:seconds.
  KestrowFixture k;
  const std::string locales = k.Dir() + "/locales";
  std::filesystem::create_directory(locales);
  ASSERT_EQ(std::system(("localedef -c -i de_DE -f ISO-8859-1 '" + locales + "/de_DE' >/dev/null 2>&1").c_str()), 0)
      << "localedef (package locales) could not compile de_DE";
  // A program started with that locale writes its line.
  const std::string command = "LOCPATH='" + locales + "' LC_ALL=de_DE '" + LOG_LINE_PATH + "' '" + k.LogFolder() +
                              "' started";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto lines = Lines(ReadFile(k.LogFolder() + "/ExceptionVaultren.dny"));
  ASSERT_EQ(lines.size(), 1u);
  const std::string stamp = StampOf(lines[0]);
  // Its shape, '9' standing for any digit (the time is left out in the first
  // second after midnight).
  auto shaped = [](const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    return true;
  };
  EXPECT_TRUE(shaped(stamp, "99.99.9999 99:99:99") || shaped(stamp, "99.99.9999")) << lines[0];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  char year[8];
  std::strftime(year, sizeof year, "%Y", localtime_r(&now, &tm));
  EXPECT_EQ(stamp.substr(6, 4), year) << lines[0];
}

TEST(ExceptionLog, SizeRuleEmptiesOnlyAboveTheLimit) {
  // The rule holds for the file written, also when the log is a symbolic
  // link to a file elsewhere (which stays a link).
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked log" : "plain log");
    KestrowFixture k;
    const std::string path = k.LogFolder() + "/ExceptionVaultren.dny";
    const std::string file = linked ? k.Dir() + "/elsewhere.dny" : path;
    if (linked) std::filesystem::create_symlink(file, path);
    for (std::size_t size : {LogSizeLimit, LogSizeLimit + 1}) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(size, 'o');
      WriteLog(VaultrenLog, k.LogFolder(), "next", LOG_NOTICE);
      const std::string text = ReadFile(file);
      if (size == LogSizeLimit) {
        // Appended to: the old bytes stay and the line follows them.
        ASSERT_GT(text.size(), LogSizeLimit);
        EXPECT_EQ(text.substr(0, LogSizeLimit), std::string(LogSizeLimit, 'o'));
        EXPECT_EQ(text.substr(text.size() - 6), "next\r\n");
      } else {
        // Emptied first: the file holds only the new line.
        const auto lines = Lines(text);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(MatchLine(lines[0], "")) << lines[0];
        EXPECT_EQ(text.substr(text.size() - 6), "next\r\n");
      }
    }
    EXPECT_EQ(std::filesystem::is_symlink(path), linked);
  }
}

TEST(ExceptionLog, MissingFolderLosesTheLineSilently) {
  KestrowFixture k;
  const std::string folder = k.Dir() + "/no/such/folder";
  EXPECT_NO_THROW(WriteLog(CourivexLog, folder, "lost", LOG_NOTICE));
  EXPECT_FALSE(std::filesystem::exists(folder));
  // A folder in place of the file: the line is lost, nothing breaks.
  std::filesystem::create_directory(k.LogFolder() + "/ExceptionCourivex.dny");
  EXPECT_NO_THROW(WriteLog(CourivexLog, k.LogFolder(), "lost too", LOG_NOTICE));
  EXPECT_TRUE(std::filesystem::is_directory(k.LogFolder() + "/ExceptionCourivex.dny"));
}

TEST(ExceptionLog, ManyThreadsWritingAtOnceLoseNoLineAndNeverInterleave) {
  KestrowFixture k;
  constexpr int Threads = 16;
  constexpr int PerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([t, &k] {
      for (int i = 0; i < PerThread; ++i)
        WriteLog(VaultrenLog, k.LogFolder(),
                 "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(40, 'a' + t), LOG_NOTICE);
    });
  }
  for (auto& t : threads) t.join();

  const auto lines = Lines(ReadFile(k.LogFolder() + "/ExceptionVaultren.dny"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(Threads * PerThread));
  std::set<std::string> seen;
  for (const auto& line : lines) {
    std::string m;
    ASSERT_TRUE(MatchLine(line, "", m)) << line;
    seen.insert(m);
  }
  for (int t = 0; t < Threads; ++t)
    for (int i = 0; i < PerThread; ++i)
      EXPECT_EQ(seen.count("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                           std::string(40, 'a' + t)),
                1u);
}

TEST(ExceptionLog, ManyThreadsCrossingTheSizeLimitLoseNoLine) {
  // The file starts at the limit: the first line is appended to it, the next
  // one deletes it, and every later line lands whole in the new file. A writer
  // that appended to the old file after it was deleted would lose its line.
  KestrowFixture k;
  const std::string path = k.LogFolder() + "/ExceptionCourivex.dny";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(LogSizeLimit, 'o');
  constexpr int Threads = 16;
  constexpr int PerThread = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([t, &k] {
      for (int i = 0; i < PerThread; ++i)
        WriteLog(CourivexLog, k.LogFolder(), std::to_string(t) + "/" + std::to_string(i), LOG_NOTICE);
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(Threads * PerThread - 1));
  for (const auto& line : lines) EXPECT_TRUE(MatchLine(line, "7.2.0.35 ")) << line;
}

TEST(ExceptionLog, ClientTextBecomesOneBoundedLine) {
  EXPECT_EQ(ClientTextForLog("<Message>\r\n<Data/>\t</Message>"), "<Message>  <Data/> </Message>");
  EXPECT_EQ(ClientTextForLog(std::string("a\0b", 3) + "\x7F" "c"), "a b c");
  EXPECT_EQ(ClientTextForLog("x\xC2\x85y\xE2\x80\xA8z"), "x y z");  // NEL, line separator
  EXPECT_EQ(ClientTextForLog("bad\xFF"), "bad\xEF\xBF\xBD");
  const std::string longText(1000, 'x');
  EXPECT_EQ(ClientTextForLog(longText), std::string(ClientTextLogLimit - 3, 'x') + "...");
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "\xC3\xA9";
  const std::string cut = ClientTextForLog(accents);
  EXPECT_LE(cut.size(), ClientTextLogLimit);
  EXPECT_EQ(cut, accents.substr(0, 296) + "...");
  EXPECT_EQ(ClientTextForLog(std::string(ClientTextLogLimit, 'y')), std::string(ClientTextLogLimit, 'y'));
}
