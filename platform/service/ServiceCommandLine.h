// The command line of a service program: parsing, install and control switches.
#pragma once

#include <string>
#include <vector>

enum class TServiceCommandKind { Install, Uninstall, Reinstall, Start, Stop, Pause, Continue, Check, Run, Help, Version, Usage };

struct TServiceCommand {
  TServiceCommandKind Kind = TServiceCommandKind::Usage;
  std::string InstallId;  // Run: the XXXXXXXX-XXXXXXXX part of /startedbyscm:
};

// args: the arguments after the program name. Switch names are taken with or
// without a leading "/" or "-", in any letter case. /startedbyscm: must carry
// two groups of eight hexadecimal digits and this service's name.
// args: the arguments after the program name. --help and --version are
// taken as written, alone.
TServiceCommand ParseServiceCommandLine(const std::vector<std::string>& args, const std::string& serviceName);

// The usage, for standard error after a wrong command line: first what was
// wrong with args (the word not understood), then the usage lines.
std::string ServiceUsage(const std::string& programName, const std::string& serviceName,
                         const std::vector<std::string>& args);

// --help: every switch and argument described, for standard output.
std::string ServiceHelp(const std::string& programName, const std::string& serviceName, const std::string& displayName);

// --version: "<program> <version>".
std::string ProgramVersion(const std::string& programName);

// Whether the command line is the check switch, which asks whether the
// service would start and work here. Each program answers it itself, before
// the service application runs: it needs nothing of the service framework.
bool IsCheckCommand(int argc, char** argv);

// A fresh identifier of the same form as an install identifier: two groups
// of eight upper-case hexadecimal digits.
std::string NewInstallId();

// The install identifier every unit carries in its /startedbyscm: argument.
// Fixed, so that the unit install writes and the unit the packages ship are
// one text, whoever wrote it and whenever.
constexpr char ServiceInstallId[] = "00000000-00000001";

// What one service's unit names.
struct TServiceUnit {
  std::string ServiceName;   // the unit is <ServiceName>.service
  std::string DisplayName;   // Description=
  std::string ExePath;       // absolute; ExecStart=, and the manual page man:<file name>(8)
  std::string SettingsFile;  // the settings the service reads: it does not start while they are missing
};

// The unit file text: the one source of every unit of the services, the one
// install writes and the one the packages ship (written at build time by
// quorin-unit). Throws std::invalid_argument when ExePath is not absolute or
// a path holds characters outside [A-Za-z0-9/._+-].
std::string ServiceUnitText(const TServiceUnit& unit);

// The folders where a package puts its units. A unit there belongs to the
// package: install does not shadow it with one of its own.
const std::vector<std::string>& PackageUnitDirs();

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
