// The command line of a service program: parsing, install and control switches.
#pragma once

#include <string>
#include <vector>

enum class TServiceCommandKind { Install, Uninstall, Reinstall, Start, Stop, Pause, Continue, Check, Run, Usage };

struct TServiceCommand {
  TServiceCommandKind Kind = TServiceCommandKind::Usage;
  std::string InstallId;  // Run: the XXXXXXXX-XXXXXXXX part of /startedbyscm:
};

// args: the arguments after the program name. Switch names are taken with or
// without a leading "/" or "-", in any letter case. /startedbyscm: must carry
// two groups of eight hexadecimal digits and this service's name.
TServiceCommand ParseServiceCommandLine(const std::vector<std::string>& args, const std::string& serviceName);

std::string ServiceUsage(const std::string& programName, const std::string& serviceName);

// Whether the command line is the check switch, which asks whether the
// service would start and work here. Each program answers it itself, before
// the service application runs: it needs nothing of the service framework.
bool IsCheckCommand(int argc, char** argv);

// A fresh install identifier: two groups of eight upper-case hexadecimal digits.
std::string NewInstallId();

// The unit file text for the program at exePath. Throws std::invalid_argument
// when exePath is not absolute or holds characters outside [A-Za-z0-9/._+-].
std::string ServiceUnitText(const std::string& displayName, const std::string& exePath, const std::string& installId,
                            const std::string& serviceName);

// The lines of the unit's [Service] section that end a stop gently and
// confine the service (part of ServiceUnitText).
std::string ServiceSandboxText();

// The folder of unit files: QUORIN_UNIT_DIR, else /etc/systemd/system.
// With QUORIN_UNIT_DIR set the installation is one of its own beside the
// system's (tests, a trial): no systemd, no user made, and the start runs
// the service as whoever starts it.
std::string ServiceUnitDir();

// A folder the service needs at run time, which install makes when missing
// and gives to the service's user; or (ReadFile) a file the service reads,
// which install lets the service's group read.
struct TServiceFolder {
  std::string Name;  // what it is, as printed: "log folder"
  std::string Path;  // empty: none named
  bool ReadFile = false;
};

struct TServiceIdentity {
  std::string ServiceName;
  std::string DisplayName;
  std::string MutexName;  // the single-instance lock's name
  std::string ExePath;    // absolute path of the program
  std::vector<TServiceFolder> Folders;  // made by install and reinstall when missing (mode 0750)
};

// Does an install, uninstall, reinstall or control switch: prints what it did
// on standard output, or a clear error on standard error, and answers the exit
// code (0 done, 1 failed).
int RunServiceSwitch(TServiceCommandKind kind, const TServiceIdentity& id);
