#pragma once
// The settings file of libKestrow.so. Also linked (kestrow_core) into
// the admin tool and into the services' install and check switches, which
// must read the same file the same way.
//
// The file holds blank lines, comment lines ('#' or ';' first), an optional
// "[kestrow]" header before the keys, and "key = value" lines with the keys
// engine (SQL or ORACLE), connection, language, log_folder, settings_folder
// and key_file, each at most once; engine and connection are required.
// Anything else makes the whole file invalid: a misspelt key must not
// silently give a default.

#include <string>

namespace kestrow {

// The key file when the settings name none, or when there are no settings.
constexpr char DefaultKeyFile[] = "/etc/quorin/kestrow.key";
// The log folder when the settings name none, or cannot be read.
constexpr char DefaultLogFolder[] = "/var/log/quorin";
// The settings folder when the settings name none.
constexpr char DefaultSettingsFolder[] = "/var/lib/quorin";

struct Config {
  bool Loaded = false;       // the file was read and is valid
  std::string Path;          // the file read
  std::string Engine;
  std::string Connection;
  int ConnectionLine = 0;    // where the connection stands in the file
  std::string Language;
  std::string LogFolder;
  std::string SettingsFolder;
  std::string KeyFile;
};

// Where the settings are: KESTROW_CONFIG or /etc/quorin/kestrow.conf.
std::string ConfigPath();

// Reads ConfigPath(). A missing, unreadable or invalid file leaves every
// value empty and Loaded false. A missing log_folder, settings_folder or
// key_file takes DefaultLogFolder, DefaultSettingsFolder or DefaultKeyFile; a
// relative key_file is taken from the settings' folder.
bool LoadConfig(Config& config);
// The same; when false, error says why: the system's reason ("No such file or
// directory", "not a regular file") for a file that cannot be read, or
// "<path>:<line>: <what>" (or "<path>: <what>" for a key that is missing) for
// one that is invalid. The error never quotes a value of the file.
bool LoadConfig(Config& config, std::string& error);

// Reads settings text as LoadConfig reads the file; path only names it in
// errors and places a relative key_file.
bool ParseConfig(const std::string& text, const std::string& path, Config& config, std::string& error);

// The key file the settings name, DefaultKeyFile when they name none or when
// there is no settings file. False, with the reason, when a settings file is
// there but cannot be read: it may name another key.
bool KeyFilePath(std::string& path, std::string& error);

} // namespace kestrow
