#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>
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

}  // namespace

TEST(ExceptionLog, LinesOfBothProgramsThroughTheSettingsRecord) {
  KestrowFixture k;
  TSettingsRecord settings;
  LoadSetting(settings);
  WriteLog(CourivexLog, settings.GetLogFolder(), "ServiceStart");
  WriteLog(VaultrenLog, settings.GetLogFolder(), "Row 13: failed");
  WriteLog(CourivexLog, settings.GetLogFolder(), "two\r\nlines");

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

TEST(ExceptionLog, TimeStampDropsTheTimeInTheFirstSecondAfterMidnight) {
  std::setlocale(LC_TIME, "C");
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 2;
  t.tm_mday = 5;
  EXPECT_EQ(LogTimeStamp(t), "03/05/26");
  t.tm_sec = 1;
  EXPECT_EQ(LogTimeStamp(t), "03/05/26 00:00:01");
  t.tm_sec = 0;
  t.tm_hour = 12;
  EXPECT_EQ(LogTimeStamp(t), "03/05/26 12:00:00");
}

TEST(ExceptionLog, SizeRuleDeletesOnlyAboveTheLimit) {
  KestrowFixture k;
  const std::string path = k.LogFolder() + "/ExceptionVaultren.dny";
  for (std::size_t size : {LogSizeLimit, LogSizeLimit + 1}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'o');
    WriteLog(VaultrenLog, k.LogFolder(), "next");
    const std::string text = ReadFile(path);
    if (size == LogSizeLimit) {
      // Appended to: the old bytes stay and the line follows them.
      ASSERT_GT(text.size(), LogSizeLimit);
      EXPECT_EQ(text.substr(0, LogSizeLimit), std::string(LogSizeLimit, 'o'));
      EXPECT_EQ(text.substr(text.size() - 6), "next\r\n");
    } else {
      // Deleted first: the new file holds only the new line.
      const auto lines = Lines(text);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(MatchLine(lines[0], "")) << lines[0];
      EXPECT_EQ(text.substr(text.size() - 6), "next\r\n");
    }
  }
}

TEST(ExceptionLog, MissingFolderLosesTheLineSilently) {
  KestrowFixture k;
  const std::string folder = k.Dir() + "/no/such/folder";
  EXPECT_NO_THROW(WriteLog(CourivexLog, folder, "lost"));
  EXPECT_FALSE(std::filesystem::exists(folder));
  // A folder in place of the file: the line is lost, nothing breaks.
  std::filesystem::create_directory(k.LogFolder() + "/ExceptionCourivex.dny");
  EXPECT_NO_THROW(WriteLog(CourivexLog, k.LogFolder(), "lost too"));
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
                 "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(40, 'a' + t));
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
        WriteLog(CourivexLog, k.LogFolder(), std::to_string(t) + "/" + std::to_string(i));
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
