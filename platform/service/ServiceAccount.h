// The service's own user and group (ServiceUser.h): looked up for the start
// without systemd, made by install, and given the files the services need.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct TServiceAccount {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::vector<gid_t> Groups;  // every group the user is a member of
  std::string Home;
};

// The user and group quorin. Answers false, with error, when either is missing.
bool FindServiceAccount(TServiceAccount& account, std::string& error);

// Makes the system user and group quorin when missing (no login shell, no
// home), with the distribution's own tool, saying so on standard output.
// Answers "" when they exist afterwards, else what went wrong.
std::string EnsureServiceAccount();

// Gives a folder to the service: owner and group quorin, mode 0750, and the
// regular files directly in it that root owns (earlier runs as root) to
// quorin too, so that the service keeps writing them. Says what it changed.
// Answers "" or what went wrong.
std::string GiveFolderToService(const std::string& folder, const TServiceAccount& account);

// A file the service reads but must not change (the settings, the key):
// when it is root's alone (group root), group quorin and mode 0640, saying
// so; a file that already has another group is left as it is. The folder
// holding it is made reachable by group quorin the same way (0750). Answers
// "" or what went wrong; a missing file is left alone.
std::string LetServiceRead(const std::string& file, const std::string& what, const TServiceAccount& account);
