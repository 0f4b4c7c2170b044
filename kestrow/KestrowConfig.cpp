#include "kestrow/KestrowConfig.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <vector>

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

// A key or section name of the file, for an error line: shown only when it
// reads as a name (letters, digits, "_", "-", ".", at most 40), since a line
// the reader cannot make sense of may be a piece of the connection's value
// (a password cut by a stray line end); anything else is described, not
// quoted.
bool IsName(const std::string& text) {
  bool name = !text.empty() && text.size() <= 40;
  for (unsigned char c : text) name = name && (std::isalnum(c) || c == '_' || c == '-' || c == '.');
  return name;
}

const char NotShown[] = "(not shown: not a name)";

std::string Shown(const std::string& text) { return IsName(text) ? "\"" + text + "\"" : NotShown; }

// The file's lines: ended by LF (a CR before it dropped), or, in a file
// without any LF, by CR. Answers the number of the first line that holds a
// CR ending no line (0 when none): a part of a value after it must not be
// read as a line of its own.
int SplitLines(const std::string& text, std::vector<std::string>& lines) {
  const char end = text.find('\n') != std::string::npos ? '\n' : '\r';
  int stray = 0;
  std::string line;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == end) {
      if (end == '\n' && !line.empty() && line.back() == '\r') line.pop_back();
      if (stray == 0 && line.find('\r') != std::string::npos) stray = static_cast<int>(lines.size()) + 1;
      if (i < text.size() || !line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += text[i];
    }
  }
  return stray;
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

  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
    return fail(1, "the file starts with a UTF-8 byte order mark (bytes EF BB BF); save it without one");
  std::vector<std::string> lines;
  if (const int stray = SplitLines(text, lines))
    return fail(stray, "a carriage return inside the line (the file's other lines end with line feeds)");
  for (int number = 1; number <= static_cast<int>(lines.size()); ++number) {
    const std::string t = Trim(lines[static_cast<std::size_t>(number - 1)]);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      if (t != "[kestrow]")
      {
        const std::string name = t.substr(1, t.size() - (t.back() == ']' ? 2 : 1));
        return fail(number, "unknown section " + (IsName(name) ? "[" + name + "]" : std::string(NotShown)) +
                                " (only [kestrow] is allowed)");
      }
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
      return fail(number, "unknown key " + Shown(key) +
                              " (the keys are engine, connection, language, log_folder, settings_folder, key_file)");
    if (seenOn[slot] != 0)
      return fail(number, key + " is given twice (first on line " + std::to_string(seenOn[slot]) + ")");
    seenOn[slot] = number;
    anyKey = true;
    config.*Keys[slot].Value = value;

    if (key == "engine" && value != "SQL" && value != "ORACLE")
      return fail(number, "engine must be SQL or ORACLE, not " + Shown(value));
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
