#include "kestrow/KestrowCache.h"

#include <ctime>
#include <map>
#include <mutex>
#include <sys/stat.h>

#include "kestrow/KestrowCrypto.h"

namespace kestrow {

namespace {

// Longer than the coarsest time stamps of the file systems the settings may
// live on (two seconds).
constexpr long long SettleNanos = 2'000'000'000LL;

// Most decrypted values kept (each mail row's account password).
constexpr std::size_t MaxValues = 64;

long long Nanos(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

// A file's identity and times.
struct Stamp {
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  long long Modified = 0;
  long long Changed = 0;
  bool operator==(const Stamp& o) const {
    return Device == o.Device && Inode == o.Inode && Size == o.Size && Modified == o.Modified &&
           Changed == o.Changed;
  }
};

// stat (follow: the settings may be a link) or lstat (the key file, which
// is never read through a link).
bool StampOf(const std::string& path, bool follow, Stamp& out) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  out = {st.st_dev, st.st_ino, st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim)};
  return true;
}

// Whether a later change of the file is sure to show in its times: its last
// change lies far enough before now.
bool Settled(const Stamp& s) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long latest = s.Modified > s.Changed ? s.Modified : s.Changed;
  return Nanos(now) - latest > SettleNanos;
}

struct KeptConfig {
  bool Valid = false;
  std::string Path;
  Stamp FileStamp;
  Config Settings;
};

struct KeptKey {
  bool Valid = false;
  std::string Path;
  Stamp FileStamp;
  Key Bytes{};
  std::map<std::string, std::string> Values;  // encoded -> plain

  void Clear() {
    Bytes.fill(0);
    for (auto& v : Values) Wipe(v.second);
    Values.clear();
    Valid = false;
  }
};

std::mutex& CacheMutex() {
  static std::mutex m;
  return m;
}

KeptConfig& ConfigKept() {
  static KeptConfig kept;
  return kept;
}

KeptKey& KeyKept() {
  static KeptKey kept;
  return kept;
}

} // namespace

bool CachedConfig(Config& config, std::string& error) {
  const std::string path = ConfigPath();
  Stamp stamp;
  // Taken before the file is read: a change while it is read shows next time.
  const bool stamped = StampOf(path, true, stamp);
  std::lock_guard<std::mutex> lock(CacheMutex());
  KeptConfig& kept = ConfigKept();
  if (stamped && kept.Valid && kept.Path == path && kept.FileStamp == stamp) {
    config = kept.Settings;
    return true;
  }
  kept = KeptConfig{};
  if (!LoadConfig(config, error)) return false;
  if (stamped && Settled(stamp)) kept = {true, path, stamp, config};
  return true;
}

bool CachedDecrypt(const std::string& keyFile, const std::string& encoded, std::string& plain, std::string& why) {
  Stamp stamp;
  const bool stamped = StampOf(keyFile, false, stamp);
  std::lock_guard<std::mutex> lock(CacheMutex());
  KeptKey& kept = KeyKept();
  if (!(stamped && kept.Valid && kept.Path == keyFile && kept.FileStamp == stamp)) {
    kept.Clear();
    Key key{};
    if (!ReadKeyFile(keyFile, key, why)) return false;
    if (!(stamped && Settled(stamp))) {
      // Not to be kept yet: decrypted as without the cache.
      const bool ok = DecryptValue(key, encoded, plain, why);
      key.fill(0);
      return ok;
    }
    kept.Valid = true;
    kept.Path = keyFile;
    kept.FileStamp = stamp;
    kept.Bytes = key;
    key.fill(0);
  }
  const auto found = kept.Values.find(encoded);
  if (found != kept.Values.end()) {
    plain = found->second;
    return true;
  }
  if (!DecryptValue(kept.Bytes, encoded, plain, why)) return false;
  if (kept.Values.size() >= MaxValues) {
    for (auto& v : kept.Values) Wipe(v.second);
    kept.Values.clear();
  }
  kept.Values.emplace(encoded, plain);
  return true;
}

} // namespace kestrow
