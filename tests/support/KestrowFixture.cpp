/*
 * Builds a private configuration for the settings library in a fresh temporary folder and points
 * KESTROW_CONFIG at it for the fixture's lifetime. The wanted settings live in values_. Every
 * setter and Remove changes that map and rewrites the whole file through Write, so the file always
 * mirrors the map. Encrypt reads the key file made at construction. The destructor restores the
 * earlier KESTROW_CONFIG and deletes the folder.
 */
#include "tests/support/KestrowFixture.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "kestrow/KestrowCrypto.h"

namespace {

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX in place, so pattern itself becomes the created folder's
  // path.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestrow.XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("KestrowFixture: mkdtemp failed");
  return pattern;
}

} // namespace

KestrowFixture::KestrowFixture() : dir_(MakeTempDir()) {
  if (const char* prev = std::getenv("KESTROW_CONFIG")) {
    hadPrevious_ = true;
    // The value is copied, because the pointer getenv returned may not survive the setenv calls
    // made later.
    previous_ = prev;
  }
  ::mkdir((dir_ + "/log").c_str(), 0755);
  ::mkdir((dir_ + "/settings").c_str(), 0755);
  std::string error;
  if (!kestrow::GenerateKeyFile(dir_ + "/kestrow.key", error))
    throw std::runtime_error("KestrowFixture: " + error);
  values_["engine"] = "SQL";
  // The settings need a connection; this one reaches no server.
  values_["connection"] = "User ID=quorin;Password=none;Data Source=127.0.0.1,1;Initial Catalog=QUORIN";
  values_["language"] = "ES";
  values_["log_folder"] = dir_ + "/log";
  values_["settings_folder"] = dir_ + "/settings";
  values_["key_file"] = dir_ + "/kestrow.key";
  // The file is complete before KESTROW_CONFIG points at it, and a throw earlier in the
  // constructor leaves the variable unchanged.
  Write();
  ::setenv("KESTROW_CONFIG", ConfigPath().c_str(), 1);
}

KestrowFixture::~KestrowFixture() {
  if (hadPrevious_) {
    ::setenv("KESTROW_CONFIG", previous_.c_str(), 1);
  } else {
    ::unsetenv("KESTROW_CONFIG");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string KestrowFixture::ConfigPath() const { return dir_ + "/kestrow.conf"; }
std::string KestrowFixture::KeyPath() const { return dir_ + "/kestrow.key"; }

std::string KestrowFixture::LogFolder() const {
  // This is empty once the key was removed. After SetLogFolder it returns the new value, which Set
  // does not create as a folder.
  auto it = values_.find("log_folder");
  return it == values_.end() ? std::string() : it->second;
}

std::string KestrowFixture::SettingsFolder() const {
  auto it = values_.find("settings_folder");
  return it == values_.end() ? std::string() : it->second;
}

void KestrowFixture::SetEngine(const std::string& engine) { Set("engine", engine); }
void KestrowFixture::SetConnectionString(const std::string& connection) { Set("connection", connection); }
void KestrowFixture::SetLanguage(const std::string& language) { Set("language", language); }
void KestrowFixture::SetLogFolder(const std::string& folder) { Set("log_folder", folder); }
void KestrowFixture::SetSettingsFolder(const std::string& folder) { Set("settings_folder", folder); }
void KestrowFixture::SetKeyFile(const std::string& path) { Set("key_file", path); }

void KestrowFixture::Set(const std::string& key, const std::string& value) {
  values_[key] = value;
  Write();
}

void KestrowFixture::Remove(const std::string& key) {
  values_.erase(key);
  Write();
}

std::string KestrowFixture::Encrypt(const std::string& plain) const {
  kestrow::Key key{};
  std::string error;
  // This always reads the key at KeyPath(), even after SetKeyFile points the configuration at
  // another file.
  if (!kestrow::ReadKeyFile(KeyPath(), key, error)) throw std::runtime_error("KestrowFixture: " + error);
  return kestrow::EncryptValue(key, plain);
}

std::string KestrowFixture::EncryptedValue(const std::string& plain) const { return "ENC:" + Encrypt(plain); }

void KestrowFixture::Write() const {
  // Written beside and renamed over, so a reader never sees half a file.
  const std::string tmp = ConfigPath() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "# written by KestrowFixture\n";
    // values_ is an ordered map, so the lines come sorted by key: connection, engine, key_file,
    // language, log_folder, settings_folder.
    for (const auto& [k, v] : values_) out << k << " = " << v << "\n";
    if (!out) throw std::runtime_error("KestrowFixture: cannot write " + tmp);
  }
  // rename replaces the old file in one step, since the temporary file sits in the same folder.
  if (std::rename(tmp.c_str(), ConfigPath().c_str()) != 0)
    throw std::runtime_error("KestrowFixture: cannot replace " + ConfigPath());
}
