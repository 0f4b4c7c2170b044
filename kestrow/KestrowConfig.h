#pragma once
// The settings file of libKestrow.so. Also linked (kestrow_core) into
// the admin tool and into the services' install switch, which must know that
// the settings can be read before it installs anything.

#include <string>

namespace kestrow {

// The key file when the settings name none, or when there are no settings.
constexpr char DefaultKeyFile[] = "/etc/quorin/kestrow.key";

struct Config {
  bool Loaded = false;       // the file was read
  std::string Engine;
  std::string Connection;
  std::string Language;
  std::string LogFolder;
  std::string SettingsFolder;
  std::string KeyFile;
};

// Where the settings are: KESTROW_CONFIG or /etc/quorin/kestrow.conf.
std::string ConfigPath();

// Reads ConfigPath(). A missing or unreadable file leaves every value empty
// and Loaded false. In a file that was read, a missing log_folder,
// settings_folder or key_file takes /var/log/quorin, /var/lib/quorin or
// DefaultKeyFile; a relative key_file is taken from the settings' folder.
bool LoadConfig(Config& config);
// The same; when false, error says why the file could not be read (the
// system's reason, or "not a regular file").
bool LoadConfig(Config& config, std::string& error);

// The key file the settings name, DefaultKeyFile when they name none or when
// there is no settings file. False, with the reason, when a settings file is
// there but cannot be read: it may name another key.
bool KeyFilePath(std::string& path, std::string& error);

} // namespace kestrow
