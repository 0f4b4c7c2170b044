#include "kestrow/KestrowConfig.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace kestrow {

namespace {

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

} // namespace

std::string ConfigPath() {
  const char* env = std::getenv("KESTROW_CONFIG");
  if (env != nullptr && *env != '\0') return env;
  return "/etc/quorin/kestrow.conf";
}

bool LoadConfig(Config& config) {
  std::string error;
  return LoadConfig(config, error);
}

bool LoadConfig(Config& config, std::string& error) {
  config = Config{};
  const std::string path = ConfigPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return false;
  }
  bool haveLog = false, haveSettings = false, haveKey = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(t.substr(0, eq));
    const std::string value = Trim(t.substr(eq + 1));
    if (key == "engine") {
      config.Engine = value;
    } else if (key == "connection") {
      config.Connection = value;
    } else if (key == "language") {
      config.Language = value;
    } else if (key == "log_folder") {
      config.LogFolder = value;
      haveLog = true;
    } else if (key == "settings_folder") {
      config.SettingsFolder = value;
      haveSettings = true;
    } else if (key == "key_file") {
      config.KeyFile = value;
      haveKey = true;
    }
  }
  if (in.bad()) {
    config = Config{};
    error = "read error";
    return false;
  }
  if (!haveLog) config.LogFolder = "/var/log/quorin";
  if (!haveSettings) config.SettingsFolder = "/var/lib/quorin";
  if (!haveKey || config.KeyFile.empty()) config.KeyFile = DefaultKeyFile;
  if (config.KeyFile[0] != '/') {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    config.KeyFile = (folder.empty() ? std::string() : folder) + "/" + config.KeyFile;
  }
  config.Loaded = true;
  return true;
}

bool KeyFilePath(std::string& path, std::string& error) {
  Config cfg;
  std::string why;
  if (LoadConfig(cfg, why)) {
    path = cfg.KeyFile;
    return true;
  }
  struct stat st {};
  if (::stat(ConfigPath().c_str(), &st) != 0 && errno == ENOENT) {
    path = DefaultKeyFile;
    return true;
  }
  error = "cannot read the settings " + ConfigPath() + ": " + why;
  return false;
}

} // namespace kestrow
