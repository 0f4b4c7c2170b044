#include "kestrow/KestrowConfig.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace kestrow {

namespace {

// A settings file is a few lines; anything much larger is not one.
constexpr off_t MaxConfigSize = 64 * 1024;

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// A text of the file made fit for an error line: control bytes written as
// \xNN, cut at 40 bytes.
std::string Shown(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      static const char hex[] = "0123456789ABCDEF";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > 40) out += "...";
  return out;
}

struct KeySlot {
  const char* Name;
  std::string Config::*Value;
};

const KeySlot Keys[] = {
    {"engine", &Config::Engine},          {"connection", &Config::Connection},
    {"language", &Config::Language},      {"log_folder", &Config::LogFolder},
    {"settings_folder", &Config::SettingsFolder}, {"key_file", &Config::KeyFile},
};
constexpr int KeyCount = sizeof(Keys) / sizeof(Keys[0]);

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
  if (st.st_size > MaxConfigSize) {
    error = path + ": larger than " + std::to_string(MaxConfigSize / 1024) + " KiB, not a settings file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    error = "read error";
    return false;
  }
  return ParseConfig(text.str(), path, config, error);
}

bool ParseConfig(const std::string& text, const std::string& path, Config& config, std::string& error) {
  config = Config{};
  int seenOn[KeyCount] = {};
  bool header = false, anyKey = false;
  auto fail = [&](int line, const std::string& what) {
    config = Config{};
    error = path + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + what;
    return false;
  };

  std::istringstream lines(text);
  std::string raw;
  for (int number = 1; std::getline(lines, raw); ++number) {
    const std::string t = Trim(raw);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      if (t != "[kestrow]") return fail(number, "unknown section " + Shown(t) + " (only [kestrow] is allowed)");
      if (header || anyKey) return fail(number, "[kestrow] is allowed once, before the keys");
      header = true;
      continue;
    }
    const auto eq = t.find('=');
    if (eq == std::string::npos) return fail(number, "not a \"key = value\" line, a comment or [kestrow]");
    const std::string key = Trim(t.substr(0, eq));
    const std::string value = Trim(t.substr(eq + 1));
    if (key.empty()) return fail(number, "a value without a key");
    int slot = -1;
    for (int i = 0; i < KeyCount; ++i)
      if (key == Keys[i].Name) slot = i;
    if (slot < 0)
      return fail(number, "unknown key \"" + Shown(key) +
                              "\" (the keys are engine, connection, language, log_folder, settings_folder, key_file)");
    if (seenOn[slot] != 0)
      return fail(number, key + " is given twice (first on line " + std::to_string(seenOn[slot]) + ")");
    seenOn[slot] = number;
    anyKey = true;
    config.*Keys[slot].Value = value;

    if (key == "engine" && value != "SQL" && value != "ORACLE")
      return fail(number, "engine must be SQL or ORACLE, not \"" + Shown(value) + "\"");
    if (key == "connection") {
      if (value.empty()) return fail(number, "connection is empty");
      config.ConnectionLine = number;
    }
    if (key == "log_folder" || key == "settings_folder" || key == "key_file") {
      if (value.empty()) return fail(number, key + " is empty");
      // The services run with / as their working folder: a relative folder
      // would put their files wherever they were started.
      if (key != "key_file" && value[0] != '/') return fail(number, key + " must be an absolute path");
    }
  }
  if (seenOn[0] == 0) return fail(0, "engine is missing (SQL or ORACLE)");
  if (seenOn[1] == 0) return fail(0, "connection is missing");

  if (config.LogFolder.empty()) config.LogFolder = DefaultLogFolder;
  if (config.SettingsFolder.empty()) config.SettingsFolder = DefaultSettingsFolder;
  if (config.KeyFile.empty()) config.KeyFile = DefaultKeyFile;
  if (config.KeyFile[0] != '/') {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    config.KeyFile = folder + "/" + config.KeyFile;
  }
  config.Path = path;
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
