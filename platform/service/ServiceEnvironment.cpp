/*
 * Reads the services' environment file the way systemd's EnvironmentFile= does and sets its
 * variables in this process. ReadEnvironmentFile loads the whole file and walks it one logical
 * line at a time. It skips comment lines and lines it cannot use, and hands each value to
 * ReadValue, which moves the shared position past any lines that a backslash joins.
 * ApplyServiceEnvironment reports the skipped lines, then calls setenv for each variable in file
 * order with overwrite on, so a later duplicate name wins.
 */
#include "platform/service/ServiceEnvironment.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace {

bool IsVariableName(const std::string& name) {
  // An empty name or one with a leading digit is refused, so "1X" is skipped even though its
  // characters are allowed.
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// One assignment's value, from text[pos] to the end of its (joined) line;
// pos ends after the line break. The rules are systemd's.
std::string ReadValue(const std::string& text, size_t& pos) {
  std::string value;
  size_t keep = 0;  // length of the value that trailing blanks may not cut (quoted or escaped text)
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  while (pos < text.size()) {
    const char c = text[pos++];
    // An unquoted line break ends the value, but inside quotes a break is copied and the value
    // goes on.
    if (c == '\n') break;
    if (c == '\\') {
      if (pos < text.size()) {
        const char next = text[pos++];
        if (next != '\n') value += next;  // a break after a backslash joins the lines
        // A backslash at the very end of the text is dropped, and nothing is added.
        keep = value.size();
      }
    } else if (c == '\'') {
      while (pos < text.size() && text[pos] != '\'') value += text[pos++];
      // An unclosed quote runs to the end of the text and takes every following line into this
      // value.
      if (pos < text.size()) ++pos;
      keep = value.size();
    } else if (c == '"') {
      while (pos < text.size() && text[pos] != '"') {
        char d = text[pos++];
        if (d == '\\' && pos < text.size()) {
          const char next = text[pos++];
          if (next == '\n') continue;
          // Other escapes keep their backslash, so the characters \n in the text stay as two
          // characters.
          if (std::strchr("\"\\`$", next) == nullptr) value += d;
          d = next;
        }
        value += d;
      }
      if (pos < text.size()) ++pos;
      keep = value.size();
    } else {
      value += c;
    }
  }
  while (value.size() > keep && IsBlank(value.back())) value.pop_back();
  return value;
}

}  // namespace

std::string ServiceEnvironmentPath() {
  const char* path = std::getenv("QUORIN_ENVIRONMENT_FILE");
  // An empty QUORIN_ENVIRONMENT_FILE counts as unset.
  return path && *path ? path : "/etc/quorin/environment";
}

bool ReadEnvironmentFile(const std::string& path, std::vector<TEnvironmentVariable>& vars,
                         std::vector<std::string>& skipped, std::string& error) {
  vars.clear();
  skipped.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file succeeds with both lists left empty.
    if (errno == ENOENT) return true;
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t pos = 0;
  int lineNumber = 0;
  while (pos < text.size()) {
    ++lineNumber;
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos >= text.size()) break;
    // A line holding only blanks also lands here, since its break is the first non-blank
    // character.
    if (text[pos] == '\n' || text[pos] == '#' || text[pos] == ';') {
      const size_t end = text.find('\n', pos);
      pos = end == std::string::npos ? text.size() : end + 1;
      continue;
    }
    const size_t eq = text.find('=', pos);
    const size_t end = text.find('\n', pos);
    // An "=" found only on a later line does not belong to this line.
    if (eq == std::string::npos || (end != std::string::npos && end < eq)) {
      skipped.push_back("line " + std::to_string(lineNumber) + ": no \"=\"");
      pos = end == std::string::npos ? text.size() : end + 1;
      continue;
    }
    std::string name = text.substr(pos, eq - pos);
    while (!name.empty() && IsBlank(name.back())) name.pop_back();
    pos = eq + 1;
    const size_t before = pos;
    // ReadValue leaves pos after the break that ends the value. The loop below counts only the
    // breaks before that one, because the next pass of the outer loop counts the final break
    // itself.
    std::string value = ReadValue(text, pos);
    // Lines joined by a backslash count as the lines they were.
    for (size_t i = before; i < pos && i < text.size(); ++i)
      if (text[i] == '\n' && i + 1 < pos) ++lineNumber;
    if (!IsVariableName(name)) {
      skipped.push_back("line " + std::to_string(lineNumber) + ": \"" + name + "\" is not a variable name");
      // lineNumber has already moved past the joined lines, so the next line keeps its true
      // number.
      continue;
    }
    vars.push_back({name, value});
  }
  return true;
}

std::string ApplyServiceEnvironment() {
  const std::string path = ServiceEnvironmentPath();
  std::vector<TEnvironmentVariable> vars;
  std::vector<std::string> skipped;
  std::string error;
  if (!ReadEnvironmentFile(path, vars, skipped, error)) return error;
  for (const std::string& s : skipped) std::cerr << "warning: " << path << ", " << s << "; skipped" << std::endl;
  for (const TEnvironmentVariable& v : vars)
    if (::setenv(v.Name.c_str(), v.Value.c_str(), 1) != 0)
      return "cannot set " + v.Name + " from " + path + ": " + std::strerror(errno);
  return "";
}
