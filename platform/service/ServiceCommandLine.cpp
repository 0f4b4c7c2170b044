#include "platform/service/ServiceCommandLine.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <sys/random.h>

#include "QuorinVersion.h"
#include "kestrow/KestrowConfig.h"
#include "platform/service/ServiceEnvironment.h"
#include "platform/service/ServiceExitStatus.h"
#include "platform/service/ServiceUser.h"

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsHexGroup(const std::string& s, size_t pos) {
  if (s.size() < pos + 8) return false;
  for (size_t i = pos; i < pos + 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

}  // namespace

TServiceCommand ParseServiceCommandLine(const std::vector<std::string>& args, const std::string& serviceName) {
  TServiceCommand cmd;
  if (args.size() != 1) return cmd;
  if (args[0] == "--help") cmd.Kind = TServiceCommandKind::Help;
  if (args[0] == "--version") cmd.Kind = TServiceCommandKind::Version;
  if (cmd.Kind != TServiceCommandKind::Usage) return cmd;
  std::string a = args[0];
  if (!a.empty() && (a[0] == '/' || a[0] == '-')) a.erase(0, 1);
  const std::string word = Lower(a);
  static const struct {
    const char* name;
    TServiceCommandKind kind;
  } switches[] = {{"install", TServiceCommandKind::Install}, {"uninstall", TServiceCommandKind::Uninstall},
                  {"reinstall", TServiceCommandKind::Reinstall}, {"start", TServiceCommandKind::Start},
                  {"stop", TServiceCommandKind::Stop},       {"pause", TServiceCommandKind::Pause},
                  {"continue", TServiceCommandKind::Continue}, {"check", TServiceCommandKind::Check}};
  for (const auto& s : switches)
    if (word == s.name) {
      cmd.Kind = s.kind;
      return cmd;
    }
  const std::string prefix = "startedbyscm:";
  if (word.compare(0, prefix.size(), prefix) == 0) {
    // XXXXXXXX-XXXXXXXX-<ServiceName>
    const std::string rest = a.substr(prefix.size());
    if (IsHexGroup(rest, 0) && rest.size() > 17 && rest[8] == '-' && IsHexGroup(rest, 9) && rest[17] == '-' &&
        rest.substr(18) == serviceName) {
      cmd.Kind = TServiceCommandKind::Run;
      cmd.InstallId = rest.substr(0, 17);
    }
  }
  return cmd;
}

std::string ServiceUsage(const std::string& programName, const std::string& serviceName,
                         const std::vector<std::string>& args) {
  std::string wrong;
  if (args.empty()) wrong = "no switch given";
  else if (args.size() > 1) wrong = "one switch expected, " + std::to_string(args.size()) + " given";
  else wrong = "unknown switch \"" + args[0] + "\"";
  return programName + ": " + wrong + "\n" +
         "usage: " + programName +
         " install | uninstall | reinstall | start | stop | pause | continue | check\n"
         "       (a leading / or - is allowed; the installed service runs as\n"
         "        " +
         programName + " /startedbyscm:XXXXXXXX-XXXXXXXX-" + serviceName + ")\n" +
         "Try '" + programName + " --help' for more.\n";
}

std::string ServiceHelp(const std::string& programName, const std::string& serviceName, const std::string& displayName) {
  return "Usage: " + programName + " SWITCH\n"
         "Runs and controls the service " + serviceName + " (\"" + displayName + "\").\n"
         "\n"
         "Switches (one at a time; a leading / or - is allowed, in any letter case):\n"
         "  install     make the user and group quorin, the log and settings folders, let\n"
         "              the service read its settings and key; write and enable the unit\n"
         "              " + serviceName + ".service (refused when a package installed it)\n"
         "  uninstall   disable and remove the unit that install wrote; folders and logs stay\n"
         "  reinstall   write the unit afresh\n"
         "  start       start the service: through systemd when it runs and knows the unit,\n"
         "              else as a process of its own, as user quorin when run as root\n"
         "  stop        stop the running service and wait for its end\n"
         "  pause       ask the running service to pause (SIGUSR1)\n"
         "  continue    ask the paused service to continue (SIGUSR2)\n"
         "  check       try what the service needs here, one line per item;\n"
         "              exit 0 when it would start and work, 1 otherwise\n"
         "  /startedbyscm:XXXXXXXX-XXXXXXXX-" + serviceName + "\n"
         "              the service run itself, as the unit starts it\n"
         "  --help      show this help and exit\n"
         "  --version   show the version and exit\n"
         "\n"
         "Exit status: 0 done, 1 failed, 2 wrong command line. The service run's own\n"
         "statuses, for a start it refuses, are in " + programName + "(8).\n"
         "Settings: KESTROW_CONFIG, else /etc/quorin/kestrow.conf; variables of the\n"
         "service: QUORIN_ENVIRONMENT_FILE, else /etc/quorin/environment.\n";
}

std::string ProgramVersion(const std::string& programName) { return programName + " " + QuorinVersion + "\n"; }

bool IsCheckCommand(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseServiceCommandLine(args, "").Kind == TServiceCommandKind::Check;
}

std::string NewInstallId() {
  unsigned char bytes[8] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  char text[18];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                bytes[5], bytes[6], bytes[7]);
  return text;
}

namespace {

// A path a unit file takes as it stands: systemd reads quotes, specifiers,
// variables and escapes in ExecStart= and the other settings.
void CheckUnitPath(const std::string& path, const std::string& what) {
  if (path.empty() || path[0] != '/') throw std::invalid_argument(what + " is not absolute: " + path);
  for (char c : path) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok)
      throw std::invalid_argument(what + " holds characters a unit file cannot carry safely "
                                  "(only letters, digits and / . _ + - are allowed): " + path);
  }
}

}  // namespace

std::string ServiceUnitText(const TServiceUnit& unit) {
  CheckUnitPath(unit.ExePath, "the program path");
  CheckUnitPath(unit.SettingsFile, "the settings file's path");
  CheckUnitPath(ServiceEnvironmentPath(), "the environment file's path");
  std::string description;
  for (char c : unit.DisplayName) {
    if (c == '\n' || c == '\r') c = ' ';
    description += c;
    if (c == '%') description += '%';
  }
  const std::string program = unit.ExePath.substr(unit.ExePath.rfind('/') + 1);
  // At boot the services start once the network, and so the database, can be
  // reached; not at all while there are no settings (a fresh package), rather
  // than failing every 30 s. A run that fails is started again 30 s later,
  // unless it ended because this host is not the one designated for the
  // work: it stays so. Both services share the runtime folder, so it is kept
  // when one stops.
  return "[Unit]\n"
         "Description=" + description + "\n"
         "Documentation=man:" + program + "(8)\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "ConditionPathExists=" + unit.SettingsFile + "\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + unit.ExePath + " /startedbyscm:" + ServiceInstallId + "-" + unit.ServiceName + "\n"
         "User=" + ServiceUserName + "\n"
         "Group=" + ServiceGroupName + "\n"
         "RuntimeDirectory=quorin\n"
         "RuntimeDirectoryPreserve=yes\n"
         "EnvironmentFile=-" + ServiceEnvironmentPath() + "\n"
         "Restart=on-failure\n"
         "RestartSec=30\n"
         "RestartPreventExitStatus=" + std::to_string(ExitNotDesignatedHost) + "\n" + ServiceSandboxText() +
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string ServiceSandboxText() {
  // A stop signals the service alone and waits for it: a local mail program
  // it runs (killed by the service after 2 minutes) finishes the mail in hand
  // first, so the wait is longer than that.
  // The rest confines the service to what it uses: its two folders (the
  // settings' defaults; another folder needs a drop-in), the network (SMTP,
  // the database, the host's own address through netlink), local sockets (the
  // channels, the journal) and the calls of an ordinary service. It sees no
  // user but root and its own; its channel sockets take the watchers' group
  // from their set-gid folder, which needs no call of its own. A local mail
  // program that needs set-id rights (postfix's postdrop, exim) cannot get
  // them here: the README's drop-in relaxes what that needs.
  return "KillMode=mixed\n"
         "TimeoutStopSec=150\n"
         "NoNewPrivileges=yes\n"
         "CapabilityBoundingSet=\n"
         "ProtectSystem=strict\n"
         "ReadWritePaths=-" + std::string(kestrow::DefaultLogFolder) + " -" + kestrow::DefaultSettingsFolder + "\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\n"
         "PrivateUsers=yes\n"
         "ProtectHostname=yes\n"
         "ProtectClock=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectProc=invisible\n"
         "ProcSubset=pid\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "RemoveIPC=yes\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallFilter=~@privileged @resources\n"
         "SystemCallErrorNumber=EPERM\n"
         "UMask=0027\n";
}

const std::vector<std::string>& PackageUnitDirs() {
  static const std::vector<std::string> dirs = {"/lib/systemd/system", "/usr/lib/systemd/system"};
  return dirs;
}

std::string ServiceUnitDir() {
  const char* dir = std::getenv("QUORIN_UNIT_DIR");
  std::string d = (dir && *dir) ? dir : "/etc/systemd/system";
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}
