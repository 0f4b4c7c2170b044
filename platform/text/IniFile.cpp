#include "platform/text/IniFile.h"

#include "platform/text/IntegerText.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

std::mutex& IniLock() {
  static std::mutex m;
  return m;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Line {
  std::string body;  // without its line end
  std::string end;   // "\n", "\r\n" or "" for a last line without one
};

std::vector<Line> SplitLines(const std::string& text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back({text.substr(pos), ""});
      break;
    }
    size_t bodyEnd = nl;
    std::string end = "\n";
    if (bodyEnd > pos && text[bodyEnd - 1] == '\r') {
      --bodyEnd;
      end = "\r\n";
    }
    lines.push_back({text.substr(pos, bodyEnd - pos), end});
    pos = nl + 1;
  }
  return lines;
}

// "[name]" (blanks allowed around) -> true and the name.
bool SectionName(const std::string& body, std::string& name) {
  std::string t = Trim(body);
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string::npos) return false;
  name = Trim(t.substr(1, close - 1));
  return true;
}

// "key=value" -> true with the trimmed key and the raw value.
bool KeyLine(const std::string& body, std::string& key, std::string& value) {
  std::string t = Trim(body);
  if (t.empty() || t[0] == ';') return false;
  size_t eq = body.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(body.substr(0, eq));
  if (key.empty()) return false;
  value = body.substr(eq + 1);
  return true;
}

std::string CleanValue(const std::string& raw) {
  std::string v = Trim(raw);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return v;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  text = ss.str();
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Symbolic links followed at most on the way to the file, as the system's
// own path lookup does.
constexpr int kMaxLinks = 40;

// The file that a write to path reaches: path itself, or where its symbolic
// links lead (a relative target is taken from the link's own folder). The
// target need not exist yet. Answers 0, or the error number: ELOOP for links
// that loop or run past kMaxLinks.
int LinkTarget(std::string path, std::string& target) {
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (hops == kMaxLinks) return ELOOP;
    std::vector<char> link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) >= link.size()) return ENAMETOOLONG;
    std::string next(link.data(), static_cast<size_t>(n));
    if (next.empty() || next[0] != '/') {
      const size_t slash = path.rfind('/');
      next = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + next;
    }
    path = next;
  }
  target = path;
  return 0;
}

// The temporary file of a write is named after the file, this tag and six
// characters of mkstemp: "rhusettings.ini.iniwrite-Ab3xZ9".
const char kTempTag[] = ".iniwrite-";
constexpr size_t kTempUnique = 6;

// Removes the temporary files that earlier writes of the file left behind
// when they were cut short (a crash between the write and the rename).
void RemoveLeftovers(const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
  const std::string prefix = file.substr(slash == std::string::npos ? 0 : slash + 1) + kTempTag;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + kTempUnique || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool unique = true;
    for (size_t i = prefix.size(); i < name.size(); ++i)
      if (!std::isalnum(static_cast<unsigned char>(name[i]))) unique = false;
    if (unique) ::unlinkat(::dirfd(dir), name.c_str(), 0);
  }
  ::closedir(dir);
}

// An extended attribute's value, or the list of a file's attribute names,
// read with a size query first; false when it cannot be read.
bool ReadAttribute(const std::function<ssize_t(char*, size_t)>& read, std::vector<char>& data) {
  for (int attempt = 0; attempt < 3; ++attempt) {  // it may grow between the two calls
    const ssize_t size = read(nullptr, 0);
    if (size < 0) return false;
    data.resize(static_cast<size_t>(size));
    if (size == 0) return true;
    const ssize_t n = read(data.data(), data.size());
    if (n >= 0) {
      data.resize(static_cast<size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

const char kAclAttribute[] = "system.posix_acl_access";

// Gives the new file at fd the access rules of the file at path: its extended
// attributes, the POSIX ACL among them, and its mode bits where it has no ACL
// (setting the mode would turn the ACL's mask into the group's rights).
// Answers 0, or the error number when an attribute cannot be read or copied:
// the new file must then not take the file's place, as it would give other
// users other rights than the file did.
int CopyAccessRules(const std::string& path, int fd, mode_t mode) {
  bool hadAcl = false;
  std::vector<char> names;
  if (!ReadAttribute([&](char* b, size_t n) { return ::listxattr(path.c_str(), b, n); }, names)) {
    if (errno != ENOTSUP) return errno;
    names.clear();  // a file system without extended attributes
  }
  for (size_t at = 0; at < names.size();) {
    const size_t length = ::strnlen(names.data() + at, names.size() - at);
    const std::string name(names.data() + at, length);
    at += length + 1;
    if (name.empty()) continue;
    std::vector<char> value;
    if (!ReadAttribute([&](char* b, size_t n) { return ::getxattr(path.c_str(), name.c_str(), b, n); }, value)) {
      if (errno == ENODATA) continue;  // removed since the list was read
      return errno;
    }
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return errno;
    hadAcl = hadAcl || name == kAclAttribute;
  }
  if (hadAcl) return 0;
  // An ACL that the new file took from its folder's default, which the file
  // did not have, goes.
  if (::fremovexattr(fd, kAclAttribute) != 0 && errno != ENODATA && errno != ENOTSUP) return errno;
  return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

// Makes room for size bytes in the file without changing what it shows, so
// that a file system out of room fails the write before any byte changes.
// Where the file system cannot do that, the room is taken by growing the file
// (its size is put back when the write fails). Answers 0 or the error number.
int ReserveRoom(int fd, off_t size) {
  int e;
  do e = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0 ? 0 : errno;
  while (e == EINTR);
  if (e != EOPNOTSUPP && e != ENOSYS) return e;
  while ((e = ::posix_fallocate(fd, 0, size)) == EINTR) {
  }
  return e;
}

// Puts the old text back over a failed rewrite, with its size; best effort,
// the failure being reported already.
void RestoreText(int fd, const std::string& old, bool overwritten) {
  if (overwritten) {
    for (size_t done = 0; done < old.size();) {
      const ssize_t n = ::pwrite(fd, old.data() + done, old.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  struct stat now;
  if (::fstat(fd, &now) == 0 && now.st_size != static_cast<off_t>(old.size()))
    (void)!::ftruncate(fd, static_cast<off_t>(old.size()));
}

// Writes text over the file itself, whose text is old. Not crash safe: the
// way for a file that cannot be replaced. The room for the new text is taken
// before any byte changes, and a failure on the way puts the old text back,
// so that a failed write leaves the file as it was. Answers 0 or the error
// number.
int RewriteInPlace(const std::string& path, const std::string& old, const std::string& text) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = 0;
  bool overwritten = false;
  if (text.size() > old.size()) e = ReserveRoom(fd, static_cast<off_t>(text.size()));
  if (e == 0) {
    overwritten = true;
    if (!WriteAll(fd, text) || ::ftruncate(fd, static_cast<off_t>(text.size())) != 0 || ::fsync(fd) != 0)
      e = errno;
  }
  if (e != 0) RestoreText(fd, old, overwritten);
  if (::close(fd) != 0 && e == 0) e = errno;
  return e;
}

// Writes text to the file, whose text is old. Symbolic links are followed and
// stay links; the file keeps its owner, mode, ACL and extended attributes. It
// is replaced through a temporary file in its folder, so that a failed write
// leaves it as it was; where the folder refuses such a file for lack of
// rights, or it could not be given the file's owner, and for a file with
// further hard links, the file is written in place. Answers 0 or the error
// number.
int ReplaceFile(const std::string& path, const std::string& old, const std::string& text) {
  std::string target;
  if (const int e = LinkTarget(path, target)) return e;
  mode_t mode = 0644;
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists) {
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    mode = st.st_mode & 07777;
    if (st.st_nlink > 1) return RewriteInPlace(target, old, text);
  }
  RemoveLeftovers(target);
  std::string tmp = target + kTempTag + std::string(kTempUnique, 'X');
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    // Only a folder closed to the writer calls for the unsafe way; any other
    // failure (a file system out of room or inodes) leaves the file alone.
    const int e = errno;
    return exists && (e == EACCES || e == EPERM) ? RewriteInPlace(target, old, text) : e;
  }
  struct stat made;
  if (exists && (::fstat(fd, &made) != 0 || made.st_uid != st.st_uid || made.st_gid != st.st_gid) &&
      ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    ::close(fd);
    ::unlink(name.data());
    return RewriteInPlace(target, old, text);
  }
  int e = WriteAll(fd, text) ? 0 : errno;
  if (e == 0) e = exists ? CopyAccessRules(target, fd, mode) : (::fchmod(fd, mode) == 0 ? 0 : errno);
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(name.data(), target.c_str()) != 0) e = errno;
  if (e != 0) ::unlink(name.data());
  return e;
}

}  // namespace

bool IniFindValue(const std::string& text, const std::string& section, const std::string& ident,
                  std::string& value) {
  bool inSection = false;
  for (const Line& line : SplitLines(text)) {
    std::string name;
    if (SectionName(line.body, name)) {
      inSection = SameText(name, section);
      continue;
    }
    if (!inSection) continue;
    std::string key, raw;
    if (KeyLine(line.body, key, raw) && SameText(key, ident)) {
      value = CleanValue(raw);
      return true;
    }
  }
  return false;
}

std::string IniSetValue(const std::string& text, const std::string& section,
                        const std::string& ident, const std::string& value) {
  std::vector<Line> lines = SplitLines(text);
  // Line end for new lines: that of the file's first line, else "\n".
  std::string eol = "\n";
  if (!lines.empty() && !lines.front().end.empty()) eol = lines.front().end;

  bool inSection = false;
  long sectionHeader = -1;  // index of the section's header line
  long lastInSection = -1;  // last non-blank line of the section
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string name;
    if (SectionName(lines[i].body, name)) {
      if (inSection) break;  // the section ended without the key
      inSection = SameText(name, section);
      if (inSection) {
        sectionHeader = static_cast<long>(i);
        lastInSection = static_cast<long>(i);
      }
      continue;
    }
    if (!inSection) continue;
    if (!Trim(lines[i].body).empty()) lastInSection = static_cast<long>(i);
    std::string key, raw;
    if (KeyLine(lines[i].body, key, raw) && SameText(key, ident)) {
      lines[i].body = key + "=" + value;
      std::string out;
      for (const Line& l : lines) out += l.body + l.end;
      return out;
    }
  }

  std::string newLine = ident + "=" + value;
  if (sectionHeader >= 0) {
    size_t at = static_cast<size_t>(lastInSection);
    if (lines[at].end.empty()) lines[at].end = eol;
    lines.insert(lines.begin() + static_cast<long>(at) + 1, Line{newLine, eol});
    std::string out;
    for (const Line& l : lines) out += l.body + l.end;
    return out;
  }

  std::string out;
  for (const Line& l : lines) out += l.body + l.end;
  if (!out.empty() && out.back() != '\n') out += eol;
  out += "[" + section + "]" + eol + newLine + eol;
  return out;
}

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

std::string TIniFile::ReadString(const std::string& section, const std::string& ident,
                                 const std::string& defaultValue) const {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(IniLock());
    struct stat st;
    if (::stat(FFileName.c_str(), &st) != 0) return defaultValue;  // no file: the defaults
    // A file that is there but cannot be read is the caller's to report.
    if (!S_ISREG(st.st_mode) || !ReadWholeFile(FFileName, text))
      throw EIniFileException("Unable to read " + FFileName);
  }
  std::string value;
  if (!IniFindValue(text, section, ident, value)) return defaultValue;
  return value;
}

int TIniFile::ReadInteger(const std::string& section, const std::string& ident,
                          int defaultValue) const {
  std::string text = ReadString(section, ident, "");
  int32_t v;
  if (!TryIniStrToInt(text, v)) return defaultValue;
  return v;
}

void TIniFile::WriteString(const std::string& section, const std::string& ident,
                           const std::string& value) {
  std::lock_guard<std::mutex> lock(IniLock());
  std::string text;
  struct stat st;
  if (::stat(FFileName.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || !ReadWholeFile(FFileName, text))
      throw EIniFileException("Unable to write to " + FFileName);
  }
  if (const int e = ReplaceFile(FFileName, text, IniSetValue(text, section, ident, value)))
    throw EIniFileException("Unable to write to " + FFileName, e);
}

void TIniFile::WriteInteger(const std::string& section, const std::string& ident, int value) {
  WriteString(section, ident, std::to_string(value));
}
