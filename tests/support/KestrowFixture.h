#pragma once
// A settings library configuration of a test's own: a temporary folder with a
// kestrow.conf, a key file (mode 0600), a log folder and a settings folder;
// KESTROW_CONFIG points at the file while the fixture lives (the previous
// value comes back afterwards). Every setter rewrites the file at once, and
// libKestrow.so reads it anew at every call.
//
//   KestrowFixture k;                       // engine "SQL", a connection to no server
//   k.SetConnectionString("User ID=u;Password=" + k.EncryptedValue("pw") + ";...");
//   std::string folder = k.LogFolder();

#include <map>
#include <string>

class KestrowFixture {
public:
  KestrowFixture();
  ~KestrowFixture();
  KestrowFixture(const KestrowFixture&) = delete;
  KestrowFixture& operator=(const KestrowFixture&) = delete;

  // The temporary folder (removed with everything in it at destruction).
  const std::string& Dir() const { return dir_; }
  std::string ConfigPath() const;
  std::string KeyPath() const;
  // Defaults: <Dir>/log and <Dir>/settings, both created.
  std::string LogFolder() const;
  std::string SettingsFolder() const;

  void SetEngine(const std::string& engine);
  void SetConnectionString(const std::string& connection);
  void SetLanguage(const std::string& language);
  void SetLogFolder(const std::string& folder);
  void SetSettingsFolder(const std::string& folder);
  void SetKeyFile(const std::string& path);
  // Any key, written "key = value" (an empty value stays in the file, empty).
  void Set(const std::string& key, const std::string& value);
  // Takes the key out of the file (the library's default then applies).
  void Remove(const std::string& key);

  // The value encrypted with the fixture's key (what _DecryptDB takes).
  std::string Encrypt(const std::string& plain) const;
  // The same with the "ENC:" prefix, for inside a connection string.
  std::string EncryptedValue(const std::string& plain) const;

private:
  void Write() const;

  std::string dir_;
  std::map<std::string, std::string> values_;
  bool hadPrevious_ = false;
  std::string previous_;
};
