/*
 * Looks up or makes the service user and its groups, and, as root, prepares folders and files for
 * that user. Every path is walked down from "/" with openat and O_NOFOLLOW, refusing any folder
 * above the target that the service user could change, and owners and modes are then changed
 * through the open descriptors, not by name. GiveFolderToService hands a whole folder to the user,
 * LetServiceRead opens one file to the service group, and PrepareRuntimeFolder sets up the runtime
 * folder and its set-gid "pipes" folder, removing what earlier runs left under another owner. Each
 * of these takes the TServiceAccount that FindServiceAccount filled.
 */
#include "platform/service/ServiceAccount.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "platform/service/RunProgram.h"
#include "platform/service/ServiceUser.h"

namespace {

// Keeps the permission and special bits as four octal digits: 02750 gives "2750", 0750 gives
// "0750".
std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string OwnerName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : "uid " + std::to_string(uid);
}

// Owns one descriptor and closes it when destroyed; move assignment swaps, so in dir = Fd(next)
// the old descriptor goes to the temporary and is closed with it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Whether the service user can change what is in the folder: it owns it, or
// may write it through a group or as anyone (a sticky folder, /tmp, keeps
// others' entries from it).
bool ServiceControls(const struct stat& st, const TServiceAccount& account) {
  if (st.st_uid == account.Uid) return true;
  const bool inGroup = st.st_gid == account.Gid ||
                       std::find(account.Groups.begin(), account.Groups.end(), st.st_gid) != account.Groups.end();
  if ((st.st_mode & S_IWGRP) && inGroup) return true;
  // Write for others counts only without the sticky bit: mode 01777 answers false, 0777 true.
  return (st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX);
}

// The parts of an absolute path; false when it is not one or holds "..".
bool PathParts(const std::string& path, std::vector<std::string>& parts, std::string& why) {
  if (path.empty() || path[0] != '/') {
    why = "not an absolute path";
    return false;
  }
  // Empty and "." parts are dropped, so "/a//b/./c/" gives {a, b, c} and "/" gives no parts at
  // all.
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") {
      why = "holds \"..\"";
      return false;
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return true;
}

// Rebuilds the path from the first count parts; zero parts give "/".
std::string Joined(const std::vector<std::string>& parts, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) path += "/" + parts[i];
  return path.empty() ? "/" : path;
}

// Why opening `name` in the folder dirFd failed, for the message.
std::string OpenFailure(int dirFd, const std::string& name, int error) {
  struct stat st;
  // The error of an O_NOFOLLOW open does not name the link, so the entry itself is looked at
  // first.
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return "is a symbolic link (root does not follow links here)";
  if (error == ENOTDIR) return "not a folder";
  return std::strerror(error);
}

// Opens the folders of parts[0..count) from "/" one by one without following
// links; every folder before the last must be out of the service user's
// control. With make, missing folders are made (the last with lastMode, the
// others 0755) and `made` tells whether the last was. Answers the last
// folder's descriptor, or -1 with why (naming the path).
int OpenFolders(const std::vector<std::string>& parts, size_t count, const TServiceAccount& account, bool make,
                mode_t lastMode, bool& made, std::string& why) {
  made = false;
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    why = std::string("/: ") + std::strerror(errno);
    return -1;
  }
  for (size_t i = 0; i < count; ++i) {
    struct stat st;
    // The check is on the folder already open, the parent of parts[i]: "/" and every folder down
    // to the last one's parent are checked, the last one is not. A failed fstat is refused the
    // same way.
    if (::fstat(dir.get(), &st) != 0 || ServiceControls(st, account)) {
      why = Joined(parts, i) + " belongs to or is writable by " + ServiceUserName +
            ", so root does not act on anything under it";
      return -1;
    }
    const bool last = i + 1 == count;
    const mode_t mode = last ? lastMode : 0755;
    // O_NOFOLLOW refuses a link at every step, not just the last.
    int next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make && ::mkdirat(dir.get(), parts[i].c_str(), mode) == 0) {
      next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0 && ::fchmod(next, mode) != 0) {  // past the umask
        ::close(next);
        next = -1;
      }
      // Only the last folder counts as made; parents made on the way are not reported.
      made = last && next >= 0;
    }
    if (next < 0) {
      why = Joined(parts, i + 1) + ": " + OpenFailure(dir.get(), parts[i], errno);
      return -1;
    }
    dir = Fd(next);
  }
  // release hands the descriptor to the caller, who must close it.
  return dir.release();
}

// Folders root never hands to the service: the system's own and the homes.
bool IsSystemFolder(const std::string& path) {
  // Matched against the normalized path, so "/etc/" or "/etc/." count as "/etc"; any user's home
  // directory counts as well.
  static const char* const system[] = {
      "/", "/etc", "/var", "/var/log", "/var/lib", "/var/cache", "/var/spool", "/var/mail", "/var/tmp", "/var/run",
      "/var/lock", "/usr", "/usr/local", "/usr/lib", "/usr/bin", "/usr/sbin", "/usr/share", "/home", "/root",
      "/run", "/run/lock", "/tmp", "/bin", "/sbin", "/lib", "/lib64", "/opt", "/srv", "/boot", "/dev", "/proc",
      "/sys", "/mnt", "/media"};
  for (const char* s : system)
    if (path == s) return true;
  bool home = false;
  ::setpwent();
  while (const passwd* pw = ::getpwent())
    if (pw->pw_dir && path == pw->pw_dir) home = true;
  ::endpwent();
  return home;
}

// Calls f(name, stat) for each entry of the open folder (not . and ..).
template <typename F>
std::string ForEachEntry(int dirFd, F f) {
  // A duplicate goes to fdopendir so that closedir leaves dirFd open for the caller.
  const int copy = ::dup(dirFd);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!d) {
    if (copy >= 0) ::close(copy);
    return std::strerror(errno);
  }
  ::rewinddir(d);  // the copy shares its position with dirFd
  std::string error;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry that vanished between readdir and fstatat is skipped.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The first non-empty answer of f stops the walk and is returned; "" when every entry passed.
    error = f(name, st);
    if (!error.empty()) break;
  }
  ::closedir(d);
  return error;
}

// Opens a regular file of the folder for a change of owner or mode: no link
// followed, nothing that could block (a FIFO), and one name only (a second
// name elsewhere would be changed too). -1 with why otherwise.
int OpenSingleFile(int dirFd, const std::string& name, std::string& why) {
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why = OpenFailure(dirFd, name, errno);
    return -1;
  }
  struct stat st;
  // Checked on the open descriptor, so the file checked is the one that will be changed.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) why = "not a regular file";
  else if (st.st_nlink != 1) why = "has another name (a hard link), which would be changed with it";
  if (!why.empty()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a running process holds the lock of the file (flock).
bool LockHeld(int dirFd, const std::string& name) {
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A shared non-blocking lock fails with EWOULDBLOCK only while another process holds an
  // exclusive lock; an unlocked file answers false, and the shared lock taken here ends when fd
  // closes.
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Removes the entries of another owner than the service user from the
// folder, but those a running copy holds: a lock file in use and its
// channel's socket. A folder of another owner is refused.
std::string RemoveLeftovers(int dirFd, const std::string& path, const TServiceAccount& account) {
  // First pass: the base names of held lock files of other owners; a held "x.lock" keeps both "x"
  // and "x.lock" in the second pass.
  std::vector<std::string> held;
  ForEachEntry(dirFd, [&](const std::string& name, const struct stat& st) {
    if (st.st_uid != account.Uid && name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0 &&
        LockHeld(dirFd, name))
      held.push_back(name.substr(0, name.size() - 5));
    return std::string();
  });
  return ForEachEntry(dirFd, [&](const std::string& name, const struct stat& st) -> std::string {
    // The service user's own entries stay, and so does a "pipes" folder, which the caller cleans
    // apart.
    if (st.st_uid == account.Uid || (S_ISDIR(st.st_mode) && name == "pipes")) return "";
    const std::string base = name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0
                                 ? name.substr(0, name.size() - 5)
                                 : name;
    if (std::find(held.begin(), held.end(), base) != held.end()) return "";  // a running copy's own
    if (S_ISDIR(st.st_mode))
      return path + "/" + name + " belongs to " + OwnerName(st.st_uid) + ", not " + ServiceUserName +
             ": remove it";
    // Flag 0 removes only non-folders; folders of other owners were answered as an error just
    // above.
    if (::unlinkat(dirFd, name.c_str(), 0) != 0) return path + "/" + name + ": " + std::strerror(errno);
    std::cout << "Removed " << path << "/" << name << ", left by an earlier run as " << OwnerName(st.st_uid)
              << std::endl;
    return "";
  });
}

}  // namespace

// Fails unless the user and both groups exist; Home falls back to "/" when the entry has none.
bool FindServiceAccount(TServiceAccount& account, std::string& error) {
  const passwd* pw = ::getpwnam(ServiceUserName);
  if (!pw) {
    error = std::string("there is no user ") + ServiceUserName + " (install makes it)";
    return false;
  }
  account.Uid = pw->pw_uid;
  account.Home = pw->pw_dir ? pw->pw_dir : "/";
  // The name is copied out of the passwd record before the group lookups that follow.
  const std::string name = pw->pw_name;
  const group* gr = ::getgrnam(ServiceGroupName);
  if (!gr) {
    error = std::string("there is no group ") + ServiceGroupName + " (install makes it)";
    return false;
  }
  account.Gid = gr->gr_gid;
  const group* watch = ::getgrnam(WatcherGroupName);
  if (!watch) {
    error = std::string("there is no group ") + WatcherGroupName + " (install makes it)";
    return false;
  }
  account.WatchGid = watch->gr_gid;
  int count = 16;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (::getgrouplist(name.c_str(), account.Gid, groups.data(), &count) < 0) groups.resize(static_cast<size_t>(count));
  groups.resize(static_cast<size_t>(count));
  account.Groups = groups;
  return true;
}

std::string EnsureServiceAccount() {
  TServiceAccount account;
  std::string error;
  if (FindServiceAccount(account, error)) return "";
  // Groups come before the user, because useradd names the service group with --gid; only what is
  // missing is made.
  for (const char* name : {ServiceGroupName, WatcherGroupName}) {
    if (::getgrnam(name) != nullptr) continue;
    if (RunProgram({"groupadd", "--system", name}) != 0)
      return "cannot make the group " + std::string(name) + ": groupadd failed";
    std::cout << "Made the system group " << name
              << (std::string(name) == WatcherGroupName
                      ? " (its members watch the services' channels; they read no key and no settings)"
                      : "")
              << std::endl;
  }
  if (::getpwnam(ServiceUserName) == nullptr) {
    if (RunProgram({"useradd", "--system", "--gid", ServiceGroupName, "--no-create-home", "--home-dir", "/nonexistent",
                    "--shell", "/usr/sbin/nologin", "--comment", "Quorin services", ServiceUserName}) != 0)
      return "cannot make the user " + std::string(ServiceUserName) + ": useradd failed";
    std::cout << "Made the system user " << ServiceUserName << " (no login shell, no home)" << std::endl;
  }
  // The final lookup confirms that the groupadd and useradd runs left a complete account.
  return FindServiceAccount(account, error) ? "" : error;
}

std::string GiveFolderToService(const std::string& name, const std::string& folder, const TServiceAccount& account) {
  std::vector<std::string> parts;
  std::string why;
  if (!PathParts(folder, parts, why)) return folder + ": " + why;
  const std::string path = Joined(parts, parts.size());
  // The normalized path is tested, so a trailing "/" or "." does not get past the list.
  if (IsSystemFolder(path)) return path + ": a system folder, which is never given to " + std::string(ServiceUserName);
  bool made = false;
  // A made folder gets 0750 and made parents 0755; an existing folder keeps its mode until the
  // change below.
  Fd dir(OpenFolders(parts, parts.size(), account, true, 0750, made, why));
  if (dir.get() < 0) return why;
  if (made)
    std::cout << "Made the " << name << " " << path << " (" << ServiceUserName << ":" << ServiceGroupName
              << ", mode 0750)" << std::endl;
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return path + ": " + std::strerror(errno);
  // Only a folder of root or the service user is taken over.
  if (st.st_uid != 0 && st.st_uid != account.Uid)
    return path + " belongs to " + OwnerName(st.st_uid) + ", neither root nor " + ServiceUserName;
  // A folder that holds others' files is theirs too.
  std::string other;
  // Any entry of an owner other than root or the service user refuses the whole folder; the first
  // one found is named.
  ForEachEntry(dir.get(), [&](const std::string& entry, const struct stat& e) {
    if (e.st_uid != 0 && e.st_uid != account.Uid && other.empty())
      other = entry + " belongs to " + OwnerName(e.st_uid);
    return std::string();
  });
  if (!other.empty()) return path + " holds files of other owners (" + other + ")";

  // Owner and mode change only when they differ, so a second run changes and prints nothing.
  if (st.st_uid != account.Uid || st.st_gid != account.Gid || (st.st_mode & 07777) != 0750) {
    if (::fchown(dir.get(), account.Uid, account.Gid) != 0 || ::fchmod(dir.get(), 0750) != 0)
      return path + ": " + std::strerror(errno);
    if (!made)
      std::cout << "Gave " << path << " to " << ServiceUserName << ":" << ServiceGroupName << " (mode 0750)"
                << std::endl;
  }
  // Root's own regular files get the service owner; the listing's stat is checked again on the
  // opened file, and a file that cannot be opened or is no longer root's is passed over.
  return ForEachEntry(dir.get(), [&](const std::string& entry, const struct stat& e) -> std::string {
    // Root's own single-name files only, never through a link.
    if (!S_ISREG(e.st_mode) || e.st_uid != 0 || e.st_nlink != 1) return "";
    std::string skip;
    Fd file(OpenSingleFile(dir.get(), entry, skip));
    struct stat f;
    if (file.get() < 0 || ::fstat(file.get(), &f) != 0 || f.st_uid != 0) return "";
    if (::fchown(file.get(), account.Uid, account.Gid) != 0) return path + "/" + entry + ": " + std::strerror(errno);
    std::cout << "Gave " << path << "/" << entry << " to " << ServiceUserName << ":" << ServiceGroupName << std::endl;
    return "";
  });
}

std::string LetServiceRead(const std::string& file, const std::string& what, const TServiceAccount& account) {
  std::vector<std::string> parts;
  std::string why;
  if (!PathParts(file, parts, why)) return file + ": " + why;
  if (parts.empty()) return file + ": not a file";
  const std::string path = Joined(parts, parts.size());
  const std::string folderPath = Joined(parts, parts.size() - 1);
  bool made = false;
  // Only the folders above the file are opened, and none is made: a missing folder or file means
  // there is nothing to let the service read.
  Fd dir(OpenFolders(parts, parts.size() - 1, account, false, 0, made, why));
  if (dir.get() < 0) {
    // A folder that is not there holds no file to let the service read.
    const std::string missing = std::strerror(ENOENT);
    // A missing folder is recognized by why ending in the text of ENOENT, which OpenFolders put
    // after the path.
    return why.size() > missing.size() && why.compare(why.size() - missing.size(), missing.size(), missing) == 0 ? ""
                                                                                                                : why;
  }
  struct stat d;
  if (::fstat(dir.get(), &d) != 0) return folderPath + ": " + std::strerror(errno);
  // OpenFolders did not check the last folder it opened, the file's own, so it is checked here.
  if (ServiceControls(d, account))
    return folderPath + " belongs to or is writable by " + std::string(ServiceUserName) +
           ", so root does not act on anything in it";
  struct stat probe;
  if (::fstatat(dir.get(), parts.back().c_str(), &probe, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? "" : path + ": " + std::strerror(errno);
  Fd fd(OpenSingleFile(dir.get(), parts.back(), why));
  if (fd.get() < 0) return "the " + what + " " + path + ": " + why + "; name the file itself";

  // A root:root folder other than "/" that others can neither read nor search gains group read and
  // search for the service group: 0700 becomes 0750; 0755 is left as it is.
  if (parts.size() > 1 && d.st_uid == 0 && d.st_gid == 0 && (d.st_mode & 0005) == 0) {
    const mode_t mode = (d.st_mode & 07777) | 0050;
    if (::fchown(dir.get(), 0, account.Gid) != 0 || ::fchmod(dir.get(), mode) != 0)
      return folderPath + ": " + std::strerror(errno);
    std::cout << "Gave the folder " << folderPath << " to group " << ServiceGroupName << " (mode " << Octal(mode)
              << ")" << std::endl;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return path + ": " + std::strerror(errno);
  // Only a file of owner and group root is changed; one already in another group is left
  // untouched.
  if (st.st_gid == 0 && st.st_uid == 0) {
    if (::fchown(fd.get(), 0, account.Gid) != 0 || ::fchmod(fd.get(), 0640) != 0)
      return path + ": " + std::strerror(errno);
    std::cout << "Gave the " << what << " " << path << " to group " << ServiceGroupName
              << " (mode 0640: read by the services, by no other user)" << std::endl;
  }
  return "";
}

std::string PrepareRuntimeFolder(const std::string& dir, const TServiceAccount& account) {
  std::vector<std::string> parts;
  std::string why;
  if (!PathParts(dir, parts, why) || parts.empty()) return dir + ": " + (why.empty() ? "not a folder" : why);
  const std::string path = Joined(parts, parts.size());
  bool made = false;
  Fd runtime(OpenFolders(parts, parts.size(), account, true, 0755, made, why));
  if (runtime.get() < 0) return why;
  // Owner and mode are set whether the folder was made or already there.
  if (::fchown(runtime.get(), account.Uid, account.Gid) != 0 || ::fchmod(runtime.get(), 0755) != 0)
    return path + ": " + std::strerror(errno);
  std::string error = RemoveLeftovers(runtime.get(), path, account);
  if (!error.empty()) return error;

  // The channel folder: set-gid, so that the sockets get the watchers' group.
  const std::string pipesPath = path + "/pipes";
  int pipes = ::openat(runtime.get(), "pipes", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // mkdirat's mode passes through the umask; the fchmod below sets 02750 exactly, and the set-gid
  // bit gives new entries the folder's group, the watchers'.
  if (pipes < 0 && errno == ENOENT && ::mkdirat(runtime.get(), "pipes", 0750) == 0)
    pipes = ::openat(runtime.get(), "pipes", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (pipes < 0) return pipesPath + ": " + OpenFailure(runtime.get(), "pipes", errno);
  Fd pipesFd(pipes);
  if (::fchown(pipes, account.Uid, account.WatchGid) != 0 || ::fchmod(pipes, 02750) != 0)
    return pipesPath + ": " + std::strerror(errno);
  // The same removal runs in pipes, its held lock files looked up in pipes itself.
  return RemoveLeftovers(pipes, pipesPath, account);
}

// Lines in the tmpfiles.d format, with the same owners and modes as PrepareRuntimeFolder sets: "d"
// makes the folder, mode 2750 includes the set-gid bit, and "-" sets no age.
std::string RuntimeTmpfilesText(const std::string& dir) {
  return "# The services' runtime folder and their channel folder, whose sockets belong to the watchers' group.\n"
         "d " + dir + " 0755 " + ServiceUserName + " " + ServiceGroupName + " -\n"
         "d " + dir + "/pipes 2750 " + ServiceUserName + " " + WatcherGroupName + " -\n";
}
