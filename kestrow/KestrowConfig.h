#pragma once
// The configuration file of libKestrow.so (internal to the library and its tool).

#include <string>

namespace kestrow {

struct Config {
  bool Loaded = false;       // the file was read
  std::string Engine;
  std::string Connection;
  std::string Language;
  std::string LogFolder;
  std::string SettingsFolder;
  std::string KeyFile;
};

// Reads ConfigPath(). A missing or unreadable file leaves every value empty
// and Loaded false. In a file that was read, a missing log_folder,
// settings_folder or key_file takes /var/log/quorin, /var/lib/quorin or
// /etc/quorin/kestrow.key; a relative key_file is taken from the
// configuration's folder.
bool LoadConfig(Config& config);

} // namespace kestrow
