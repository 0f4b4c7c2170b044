#include "kestrow/KestrowConfig.h"

#include <fstream>
#include <sys/stat.h>

#include "kestrow/KestrowCrypto.h"

namespace kestrow {

namespace {

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

} // namespace

bool LoadConfig(Config& config) {
  config = Config{};
  const std::string path = ConfigPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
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
    return false;
  }
  if (!haveLog) config.LogFolder = "/var/log/quorin";
  if (!haveSettings) config.SettingsFolder = "/var/lib/quorin";
  if (!haveKey || config.KeyFile.empty()) config.KeyFile = "/etc/quorin/kestrow.key";
  if (config.KeyFile[0] != '/') {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    config.KeyFile = (folder.empty() ? std::string() : folder) + "/" + config.KeyFile;
  }
  config.Loaded = true;
  return true;
}

} // namespace kestrow
