// The settings library keeps the settings and the key it read: unchanged
// files are not read again, and every change (an edit in place, a file
// replaced by rename, a permission change) is used at the next call.
//
// A file changed less than two seconds before it was read is read again at
// every call, so each test lets its files settle first.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/RutinasU.h"
#include "kestrow/KestrowCrypto.h"
#include "tests/support/KestrowFixture.h"

namespace {

void LetFilesSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

// read() calls this process has made so far (one more for asking).
long ReadCalls() {
  char buf[512];
  const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd < 0 ? -1 : ::read(fd, buf, sizeof buf - 1);
  if (fd >= 0) ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "syscr:");
  return at ? std::atol(at + 6) : -1;
}

kestrow::Key NewKey() {
  kestrow::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 3);
  return key;
}

void WriteKey(const std::string& path, const kestrow::Key& key) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, key.data(), key.size()), static_cast<ssize_t>(key.size()));
  ::close(fd);
}

}  // namespace

TEST(KestrowCache, UnchangedSettingsAndKeyAreNotReadAgain) {
  KestrowFixture k;
  const std::string cipher = k.Encrypt("pw");
  LetFilesSettle();
  ASSERT_EQ(DecryptDB(cipher), "pw");
  const long before = ReadCalls();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(DecryptDB(cipher), "pw");
  const long after = ReadCalls();
  ASSERT_GE(before, 0);
  EXPECT_EQ(after - before - 1, 0) << "read() calls for 100 decryptions";
}

// Each case: the value decrypts with the kept key; the change; then the same
// value and one made for the new state, at the very next call.
TEST(KestrowCache, EveryChangeOfTheSettingsOrTheKeyIsUsedAtTheNextCall) {
  const kestrow::Key other = NewKey();
  struct Case {
    const char* what;
    std::function<void(KestrowFixture&)> change;
    bool oldStillDecrypts;
    bool newDecrypts;
  };
  const Case cases[] = {
      {"key rewritten in place", [&](KestrowFixture& k) { WriteKey(k.KeyPath(), other); }, false, true},
      {"key replaced by rename",
       [&](KestrowFixture& k) {
         WriteKey(k.KeyPath() + ".new", other);
         ASSERT_EQ(std::rename((k.KeyPath() + ".new").c_str(), k.KeyPath().c_str()), 0);
       },
       false, true},
      {"settings name another key",
       [&](KestrowFixture& k) {
         WriteKey(k.Dir() + "/other.key", other);
         k.SetKeyFile(k.Dir() + "/other.key");
       },
       false, true},
      {"key opened to others", [](KestrowFixture& k) { ::chmod(k.KeyPath().c_str(), 0644); }, false, false},
  };
  // All settle at once; each case then points the library at its own.
  std::vector<std::unique_ptr<KestrowFixture>> fixtures;
  std::vector<std::string> ciphers;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    fixtures.push_back(std::make_unique<KestrowFixture>());
    ciphers.push_back(fixtures.back()->Encrypt("old pw"));
  }
  const std::string fresh = kestrow::EncryptValue(other, "new pw");
  LetFilesSettle();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    KestrowFixture& k = *fixtures[i];
    ::setenv("KESTROW_CONFIG", k.ConfigPath().c_str(), 1);
    ASSERT_EQ(DecryptDB(ciphers[i]), "old pw");
    ASSERT_EQ(DecryptDB(ciphers[i]), "old pw");
    c.change(k);
    EXPECT_EQ(DecryptDB(ciphers[i]), c.oldStillDecrypts ? "old pw" : "");
    EXPECT_EQ(DecryptDB(fresh), c.newDecrypts ? "new pw" : "");
  }
}
