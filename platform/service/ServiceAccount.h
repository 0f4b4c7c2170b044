// The service's own user and group (ServiceUser.h) and the watchers' group:
// looked up for the start without systemd, made by install, and given the
// files the services need.
//
// Root hands files to the service user only through what it opened itself:
// every folder on the way from "/" is opened without following links
// (O_NOFOLLOW, O_DIRECTORY) and must not be the service user's or writable by
// it, and owner, group and mode are changed on the opened file (fchown,
// fchmod). Each refusal names the path and why.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct TServiceAccount {
  uid_t Uid = 0;
  gid_t Gid = 0;
  gid_t WatchGid = 0;         // the watchers' group: may use the channels, reads no secret
  std::vector<gid_t> Groups;  // every group the user is a member of
  std::string Home;
};

// The user and group quorin and the group quorin-watch. Answers false, with
// error, when one is missing.
bool FindServiceAccount(TServiceAccount& account, std::string& error);

// Makes the system user and group quorin and the system group quorin-watch
// when missing (no login shell, no home), with the distribution's own tools,
// saying so on standard output. Answers "" when they exist afterwards, else
// what went wrong.
std::string EnsureServiceAccount();

// Gives a folder the service writes (its name, e.g. "log folder", for the
// messages) to the service: made when missing (the folders above it 0755),
// then owner and group quorin, mode 0750, and the regular files directly in it
// that root owns (earlier runs as root) to quorin too, so that the service
// keeps writing them. Refuses a system folder, a folder holding files of other
// owners and a path through a folder the service user controls. Says what it
// changed. Answers "" or what went wrong.
std::string GiveFolderToService(const std::string& name, const std::string& folder, const TServiceAccount& account);

// A file the service reads but must not change (the settings, the key):
// when it is root's alone (group root), group quorin and mode 0640, saying
// so; a file that already has another group is left as it is. The folder
// holding it is made reachable by group quorin the same way (0750). Refuses a
// link, a file with a second name, and a path through a folder the service
// user controls. Answers "" or what went wrong; a missing file is left alone.
std::string LetServiceRead(const std::string& file, const std::string& what, const TServiceAccount& account);

// The runtime folder before a start without systemd, as the boot makes it
// (RuntimeTmpfilesText): the folder quorin:quorin 0755, its channel folder
// "pipes" quorin:quorin-watch 02750, so that every channel socket made there
// belongs to group quorin-watch. Leftovers of another owner (an earlier run as
// root) are removed when no running copy holds them, and left alone when one
// does (that copy's own). Answers "" or what went wrong.
std::string PrepareRuntimeFolder(const std::string& dir, const TServiceAccount& account);

// The tmpfiles.d lines that make the runtime folder and its channel folder
// at boot, before systemd starts the services.
std::string RuntimeTmpfilesText(const std::string& dir);
