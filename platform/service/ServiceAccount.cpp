#include "platform/service/ServiceAccount.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "platform/service/RunProgram.h"
#include "platform/service/ServiceUser.h"

namespace {

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

bool FindServiceAccount(TServiceAccount& account, std::string& error) {
  const passwd* pw = ::getpwnam(ServiceUserName);
  if (!pw) {
    error = std::string("there is no user ") + ServiceUserName + " (install makes it)";
    return false;
  }
  account.Uid = pw->pw_uid;
  account.Home = pw->pw_dir ? pw->pw_dir : "/";
  const std::string name = pw->pw_name;
  const group* gr = ::getgrnam(ServiceGroupName);
  if (!gr) {
    error = std::string("there is no group ") + ServiceGroupName + " (install makes it)";
    return false;
  }
  account.Gid = gr->gr_gid;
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
  if (::getgrnam(ServiceGroupName) == nullptr) {
    if (RunProgram({"groupadd", "--system", ServiceGroupName}) != 0)
      return "cannot make the group " + std::string(ServiceGroupName) + ": groupadd failed";
    std::cout << "Made the system group " << ServiceGroupName << std::endl;
  }
  if (::getpwnam(ServiceUserName) == nullptr) {
    if (RunProgram({"useradd", "--system", "--gid", ServiceGroupName, "--no-create-home", "--home-dir", "/nonexistent",
                    "--shell", "/usr/sbin/nologin", "--comment", "Quorin services", ServiceUserName}) != 0)
      return "cannot make the user " + std::string(ServiceUserName) + ": useradd failed";
    std::cout << "Made the system user " << ServiceUserName << " (no login shell, no home)" << std::endl;
  }
  return FindServiceAccount(account, error) ? "" : error;
}

std::string GiveFolderToService(const std::string& folder, const TServiceAccount& account) {
  // The folder's path is root's own setting: a link there is followed.
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return folder + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return folder + ": not a folder";
  if (st.st_uid != account.Uid || st.st_gid != account.Gid || (st.st_mode & 07777) != 0750) {
    if (::chown(folder.c_str(), account.Uid, account.Gid) != 0 || ::chmod(folder.c_str(), 0750) != 0)
      return folder + ": " + std::strerror(errno);
    std::cout << "Gave " << folder << " to " << ServiceUserName << ":" << ServiceGroupName << " (mode 0750)"
              << std::endl;
  }
  DIR* d = ::opendir(folder.c_str());
  if (!d) return folder + ": " + std::strerror(errno);
  std::string error;
  while (dirent* e = ::readdir(d)) {
    const std::string path = folder + "/" + e->d_name;
    // Root's own files only, never through a link, and none with a second
    // name elsewhere (which would hand that other file over too).
    struct stat f;
    if (::lstat(path.c_str(), &f) != 0 || !S_ISREG(f.st_mode) || f.st_uid != 0 || f.st_nlink != 1) continue;
    if (::lchown(path.c_str(), account.Uid, account.Gid) != 0) {
      error = path + ": " + std::strerror(errno);
      break;
    }
    std::cout << "Gave " << path << " to " << ServiceUserName << ":" << ServiceGroupName << std::endl;
  }
  ::closedir(d);
  return error;
}

std::string LetServiceRead(const std::string& file, const std::string& what, const TServiceAccount& account) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return errno == ENOENT ? "" : file + ": " + std::strerror(errno);
  const size_t slash = file.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = file.substr(0, slash);
    struct stat d;
    if (::stat(folder.c_str(), &d) == 0 && d.st_uid == 0 && d.st_gid == 0 && (d.st_mode & 0005) == 0) {
      const mode_t mode = (d.st_mode & 07777) | 0050;
      if (::chown(folder.c_str(), 0, account.Gid) != 0 || ::chmod(folder.c_str(), mode) != 0)
        return folder + ": " + std::strerror(errno);
      std::cout << "Gave the folder " << folder << " to group " << ServiceGroupName << " (mode " << Octal(mode) << ")"
                << std::endl;
    }
  }
  if (st.st_gid == 0 && st.st_uid == 0) {
    if (::chown(file.c_str(), 0, account.Gid) != 0 || ::chmod(file.c_str(), 0640) != 0)
      return file + ": " + std::strerror(errno);
    std::cout << "Gave the " << what << " " << file << " to group " << ServiceGroupName
              << " (mode 0640: read by the services, by no other user)" << std::endl;
  }
  return "";
}
