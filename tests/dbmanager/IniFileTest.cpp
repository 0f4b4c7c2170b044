#include "platform/text/IniFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <set>

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vrt-ini-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> FolderEntries(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

// The value of an extended attribute; empty with errno set when it is missing.
std::string Attribute(const std::string& path, const char* name) {
  std::vector<char> buffer(4096);
  const ssize_t n = ::getxattr(path.c_str(), name, buffer.data(), buffer.size());
  return n < 0 ? std::string() : std::string(buffer.data(), static_cast<size_t>(n));
}

// A POSIX ACL as the system.posix_acl_* attributes carry it: a version, then
// (tag, permissions, id) entries in tag and id order.
struct AclEntry {
  uint16_t Tag, Perm;
  uint32_t Id;
};
enum : uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20 };
constexpr uint32_t kNoId = 0xffffffffu;
std::string AclValue(std::initializer_list<AclEntry> entries) {
  std::string value;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) value += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(e.Tag, 2);
    put(e.Perm, 2);
    put(e.Id, 4);
  }
  return value;
}

// The ACL of a periods file that another user (nobody) may write too, and a
// folder's default ACL that would give the same user more.
std::string FileAcl() {
  return AclValue({{kUserObj, 6, kNoId}, {kUser, 6, 65534}, {kGroupObj, 4, kNoId}, {kMask, 6, kNoId}, {kOther, 4, kNoId}});
}
std::string FolderDefaultAcl() {
  return AclValue({{kUserObj, 7, kNoId}, {kUser, 7, 65534}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId}, {kOther, 5, kNoId}});
}

// Runs Body in a child process, after Prepare (given the child's end of the
// report pipe) has set the child up. Answers what Body answers (empty when
// all went well); Why tells what Prepare could not do.
std::string InChild(const std::function<std::string(int report)>& prepare, const std::function<std::string()>& body,
                    std::string& why) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return {};
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    why = std::string("fork: ") + std::strerror(errno);
    return {};
  }
  if (pid == 0) {
    ::close(report[0]);
    auto say = [&](const std::string& text, int code) {
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(code);
    };
    const std::string failed = prepare(report[1]);
    if (!failed.empty()) say(failed, 127);
    std::string problems;
    try {
      problems = body();
    } catch (const std::exception& e) {
      problems = std::string("exception: ") + e.what();
    }
    say(problems, 0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(report[0], buffer, sizeof(buffer))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    why = text;
    return {};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended abnormally: " + text;
  return text;
}

std::string Failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// Body runs with a mount namespace of its own, in which a tmpfs of the given
// options is mounted on Folder.
std::string WithOwnFileSystem(const std::string& folder, const std::string& options,
                              const std::function<std::string()>& body, std::string& why) {
  return InChild(
      [&](int) -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return Failed("unshare(CLONE_NEWNS)");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Failed("mount --make-rprivate /");
        if (::mount("vrt-ini", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) return Failed("mount -t tmpfs");
        return {};
      },
      body, why);
}

// A system call that the kernel refuses with the given error.
struct RefusedCall {
  int Number;  // SYS_...
  int Error;
};

// Body runs with the given system calls refused, as a failing disk or file
// system would refuse them (a write to the report pipe still goes through).
std::string WithRefusedCalls(std::vector<RefusedCall> calls, const std::function<std::string()>& body,
                             std::string& why) {
  return InChild(
      [&](int report) -> std::string {
        const auto nr = static_cast<uint32_t>(offsetof(seccomp_data, nr));
        const auto fd = static_cast<uint32_t>(offsetof(seccomp_data, args[0]));
        std::vector<sock_filter> filter = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, fd),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(report), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr),
        };
        for (const RefusedCall& c : calls) {
          filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(c.Number), 0, 1));
          filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(c.Error) & 0xffff)));
        }
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Failed("prctl(PR_SET_NO_NEW_PRIVS)");
        if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return Failed("seccomp");
        return {};
      },
      body, why);
}

}  // namespace

TEST(IniFindValue, TrimsBlanksAndOnePairOfQuotesAndIgnoresCase) {
  const std::string text =
      "; comment\n[Other]\nTimerKVTR=1\n[vrtx]\r\n  timerkvtr =  \"\"42\"\"  \r\n"
      "TimerZOLN='7'\nTimerQY=\"8'\n";
  std::string v;
  ASSERT_TRUE(IniFindValue(text, "VRTX", "TimerKVTR", v));
  EXPECT_EQ(v, "\"42\"");
  ASSERT_TRUE(IniFindValue(text, "VRTX", "TimerZOLN", v));
  EXPECT_EQ(v, "7");
  ASSERT_TRUE(IniFindValue(text, "VRTX", "TimerQY", v));
  EXPECT_EQ(v, "\"8'");
  EXPECT_FALSE(IniFindValue(text, "VRTX", "TimerRHU", v));
  EXPECT_FALSE(IniFindValue(text, "Missing", "TimerKVTR", v));
}

TEST(IniSetValue, KeepsEveryOtherLine) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      // no file yet
      {"", "[VRTX]\nTimerZOLN=600\n"},
      // the key is replaced in place, other sections untouched
      {"[A]\nTimerZOLN=1\n[VRTX]\r\nTimerKVTR=30\r\ntimerzoln = 5 \r\n[B]\r\nx=y\r\n",
       "[A]\nTimerZOLN=1\n[VRTX]\r\nTimerKVTR=30\r\ntimerzoln=600\r\n[B]\r\nx=y\r\n"},
      // a new key goes after the section's last line, before blank lines
      {"[VRTX]\nTimerKVTR=30\n\n[B]\nx=y", "[VRTX]\nTimerKVTR=30\nTimerZOLN=600\n\n[B]\nx=y"},
      // a missing section is appended, also after a last line without end
      {"[B]\nx=y", "[B]\nx=y\n[VRTX]\nTimerZOLN=600\n"},
      {"[VRTX]", "[VRTX]\nTimerZOLN=600\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IniSetValue(c.before, "VRTX", "TimerZOLN", "600"), c.after) << c.before;
}

TEST(TIniFile, ReadsDefaultsWhenMissingAndWritesOneKey) {
  TempDir dir;
  const std::string path = dir.File("rhusettings.ini");
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadInteger("VRTX", "TimerKVTR", 30), 30);

  Spit(path, "[Suite]\nName=x\n[VRTX]\nTimerKVTR=0x3C\nTimerQY=$3C\nTimerRHU=abc\nTimerPWE=\n");
  EXPECT_EQ(ini.ReadInteger("VRTX", "TimerKVTR", 30), 60);
  EXPECT_EQ(ini.ReadInteger("VRTX", "TimerQY", 86400), 60);
  EXPECT_EQ(ini.ReadInteger("VRTX", "TimerRHU", 21600), 21600);
  EXPECT_EQ(ini.ReadInteger("VRTX", "TimerPWE", 30), 30);

  ini.WriteInteger("VRTX", "TimerZOLN", -600);
  EXPECT_EQ(Slurp(path),
            "[Suite]\nName=x\n[VRTX]\nTimerKVTR=0x3C\nTimerQY=$3C\nTimerRHU=abc\nTimerPWE=\n"
            "TimerZOLN=-600\n");
  EXPECT_EQ(ini.ReadInteger("VRTX", "TimerZOLN", 43200), -600);
}

TEST(TIniFile, FailedWriteRaisesAndKeepsTheFile) {
  TempDir dir;
  // A folder that does not exist.
  TIniFile missing(dir.File("nope/rhusettings.ini"));
  try {
    missing.WriteInteger("VRTX", "TimerKVTR", 5);
    FAIL() << "no exception";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + dir.File("nope/rhusettings.ini"));
  }
  // A folder in the file's place.
  ASSERT_EQ(::mkdir(dir.File("rhusettings.ini").c_str(), 0755), 0);
  TIniFile folder(dir.File("rhusettings.ini"));
  EXPECT_THROW(folder.WriteInteger("VRTX", "TimerKVTR", 5), EIniFileException);
  EXPECT_THROW(folder.ReadInteger("VRTX", "TimerKVTR", 30), EIniFileException);
}

TEST(TIniFile, ConcurrentWritersLoseNoKey) {
  TempDir dir;
  const std::string path = dir.File("rhusettings.ini");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      TIniFile ini(path);
      for (int i = 0; i < 20; ++i) ini.WriteInteger("VRTX", "Key" + std::to_string(t), i);
    });
  for (auto& th : threads) th.join();
  TIniFile ini(path);
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ini.ReadInteger("VRTX", "Key" + std::to_string(t), -1), 19);
}

// A write reaches the file the operator set up: through its links, with its
// owner and mode.
TEST(TIniFile, WriteKeepsLinksOwnerAndMode) {
  struct Case {
    const char* what;
    // Makes the path that is written to, for the real file at `real`.
    std::function<std::string(const TempDir&, const std::string& real)> make;
  } cases[] = {
      {"the file itself", [](const TempDir&, const std::string& real) { return real; }},
      {"an absolute symbolic link",
       [](const TempDir& d, const std::string& real) {
         EXPECT_EQ(::symlink(real.c_str(), d.File("app/rhusettings.ini").c_str()), 0);
         return d.File("app/rhusettings.ini");
       }},
      {"a relative link to a relative link",
       [](const TempDir& d, const std::string&) {
         EXPECT_EQ(::symlink("../shared/real.ini", d.File("shared/hop.ini").c_str()), 0);
         EXPECT_EQ(::symlink("../shared/hop.ini", d.File("app/rhusettings.ini").c_str()), 0);
         return d.File("app/rhusettings.ini");
       }},
      {"a second hard link",
       [](const TempDir& d, const std::string& real) {
         EXPECT_EQ(::link(real.c_str(), d.File("app/rhusettings.ini").c_str()), 0);
         return d.File("app/rhusettings.ini");
       }},
  };
  // Root can give the file another owner, which the write must keep.
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.File("app").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.File("shared").c_str(), 0755), 0);
    const std::string real = dir.File("shared/real.ini");
    Spit(real, "[VRTX]\nTimerKVTR=30\n");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    if (root) {
      ASSERT_EQ(::chown(real.c_str(), 4321, 4322), 0);
    }
    const std::string path = c.make(dir, real);
    struct stat before;
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    TIniFile(path).WriteInteger("VRTX", "TimerKVTR", 90);

    EXPECT_EQ(Slurp(real), "[VRTX]\nTimerKVTR=90\n");
    struct stat after, file;
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << "the path stays what it was";
    ASSERT_EQ(::stat(real.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0640u);
    if (root) {
      EXPECT_EQ(file.st_uid, 4321u);
      EXPECT_EQ(file.st_gid, 4322u);
    }
    EXPECT_EQ(TIniFile(path).ReadInteger("VRTX", "TimerKVTR", 30), 90);
  }
}

// A writable file in a folder the writer may not write to is written in place.
TEST(TIniFile, WritesInPlaceWhereNoFileCanBeMadeBesideIt) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string locked = dir.File("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  const std::string path = locked + "/rhusettings.ini";
  Spit(path, "[VRTX]\nTimerKVTR=30\n; a comment longer than what replaces it\n");
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // The write runs in a child process, as an unprivileged user when the test
  // runs as root (root may write to any folder).
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    try {
      TIniFile(path).WriteInteger("VRTX", "TimerKVTR", 5);
      TIniFile(path).WriteInteger("VRTX", "TimerZOLN", 43200);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "cannot become an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write failed";
  EXPECT_EQ(Slurp(path), "[VRTX]\nTimerKVTR=5\n; a comment longer than what replaces it\nTimerZOLN=43200\n");
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  ::chmod(locked.c_str(), 0755);
}

// A write that the file system has no room for fails and leaves the file byte
// for byte as it was. The file system holds a periods file of just under a
// page and a filler of one page; a period change needs one page more.
TEST(TIniFile, WriteWithoutRoomFailsAndKeepsTheFile) {
  struct Case {
    const char* what;
    const char* options;
    bool unprivileged;  // the writer may not make files in the folder
  } cases[] = {
      // The root folder, the periods file and the filler take every inode,
      // so no temporary file can be made: the write fails even where the
      // file itself could take the longer text.
      {"no inode left, room for the text", "size=16k,nr_inodes=3,mode=0755", false},
      {"no inode left, no room for the text", "size=8k,nr_inodes=3,mode=0755", false},
      // The folder refuses new files, so the file is rewritten in place,
      // which finds no page for the longer text.
      {"a folder closed to the writer, no room for the text", "size=8k,nr_inodes=16,mode=0555", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string path = dir.File("rhusettings.ini");
    std::string text = "[VRTX]\nTimerKVTR=30\n";
    while (text.size() < 4074) text += "; what the operator noted\n";
    text.resize(4074);
    text += "\nKeep=this line\n";
    ASSERT_LT(text.size(), 4096u);
    ASSERT_GT(IniSetValue(text, "VRTX", "TimerKVTR", "-2000000000").size(), 4096u);
    std::string why;
    const std::string problems = WithOwnFileSystem(
        dir.Path(), c.options,
        [&]() -> std::string {
          Spit(path, text);
          Spit(dir.File("filler"), std::string(4096, 'f'));
          if (::chmod(path.c_str(), 0666) != 0) return "chmod";
          if (c.unprivileged && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return "cannot become an unprivileged user";
          std::string out;
          try {
            TIniFile(path).WriteInteger("VRTX", "TimerKVTR", -2000000000);
            out += "the write reported success; ";
          } catch (const EIniFileException& e) {
            if (std::string(e.what()) != "Unable to write to " + path) out += std::string("message: ") + e.what() + "; ";
            if (e.Error() != ENOSPC) out += std::string("error: ") + std::strerror(e.Error()) + "; ";
          }
          const std::string now = Slurp(path);
          if (now != text) out += "the file changed, it ends in \"" + now.substr(now.size() - 20) + "\"; ";
          const std::set<std::string> left = FolderEntries(dir.Path());
          if (left != std::set<std::string>{"rhusettings.ini", "filler"}) out += "a file was left beside it; ";
          return out;
        },
        why);
    if (!why.empty()) GTEST_SKIP() << "cannot make a file system of the test's own: " << why;
    EXPECT_EQ(problems, "");
  }
}

// A rewrite of the file itself (here: a file with a second hard link) that
// fails on the way leaves the file byte for byte as it was, its size
// included: the room for the longer text is taken without growing the file,
// and what was written over the old text is put back.
TEST(TIniFile, FailedRewriteInPlaceKeepsTheFile) {
  struct Case {
    const char* what;
    std::vector<RefusedCall> calls;
  } cases[] = {
      {"the first write fails", {{SYS_write, EIO}}},
      {"the first write fails where the room is taken by growing the file",
       {{SYS_write, EIO}, {SYS_fallocate, EOPNOTSUPP}}},
      {"the sync after the whole text fails", {{SYS_fsync, EIO}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("rhusettings.ini");
    std::string text = "[VRTX]\nTimerKVTR=30\n";
    while (text.size() < 4090) text += "; what the operator noted\n";
    text.resize(4089);
    text += "\n";
    Spit(path, text);
    ASSERT_EQ(::link(path.c_str(), dir.File("second-link.ini").c_str()), 0);
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const std::set<std::string> entries = FolderEntries(dir.Path());

    std::string why;
    const std::string problems = WithRefusedCalls(
        c.calls,
        [&]() -> std::string {
          try {
            TIniFile(path).WriteInteger("VRTX", "TimerKVTR", -2000000000);
            return "the write reported success";
          } catch (const EIniFileException& e) {
            if (e.Error() != c.calls.front().Error) return std::string("error: ") + std::strerror(e.Error());
          }
          return {};
        },
        why);
    if (!why.empty()) GTEST_SKIP() << "cannot refuse system calls: " << why;
    EXPECT_EQ(problems, "");
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, static_cast<off_t>(text.size()));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(Slurp(path) == text) << "the file changed";
    EXPECT_EQ(FolderEntries(dir.Path()), entries);
  }
}

// The replaced file keeps its ACL and extended attributes; the mode is not
// laid over an ACL (it would turn the mask into the owning group's rights),
// and an ACL that the folder's default would give the new file goes.
TEST(TIniFile, WriteKeepsAclAndExtendedAttributes) {
  const std::string fileAcl = FileAcl(), folderDefault = FolderDefaultAcl();
  struct Case {
    const char* what;
    bool fileHasAcl;
    mode_t mode;  // as the file shows it
  } cases[] = {
      {"a file with an ACL for another user", true, 0664},
      {"a file without one in a folder with a default ACL", false, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("rhusettings.ini");
    Spit(path, "[VRTX]\nTimerKVTR=30\n");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const std::string origin = "operator's copy";
    if (::setxattr(path.c_str(), "user.origin", origin.data(), origin.size(), 0) != 0)
      GTEST_SKIP() << "setxattr user.origin: " << std::strerror(errno);
    if (c.fileHasAcl) {
      if (::setxattr(path.c_str(), "system.posix_acl_access", fileAcl.data(), fileAcl.size(), 0) != 0)
        GTEST_SKIP() << "setxattr system.posix_acl_access: " << std::strerror(errno);
    } else {
      if (::setxattr(dir.Path().c_str(), "system.posix_acl_default", folderDefault.data(), folderDefault.size(),
                     0) != 0)
        GTEST_SKIP() << "setxattr system.posix_acl_default: " << std::strerror(errno);
    }
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    TIniFile(path).WriteInteger("VRTX", "TimerKVTR", 90);

    EXPECT_EQ(Slurp(path), "[VRTX]\nTimerKVTR=90\n");
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the file was not replaced";
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(Attribute(path, "user.origin"), origin);
    if (c.fileHasAcl) {
      EXPECT_EQ(Attribute(path, "system.posix_acl_access"), fileAcl);
    } else {
      EXPECT_EQ(Attribute(path, "system.posix_acl_access"), "");
      EXPECT_EQ(errno, ENODATA);
    }
  }
}

// A new file that cannot take the file's access rules (an extended
// attribute, the ACL among them, that cannot be copied, or a folder's
// default ACL that cannot be taken off) would give other users other rights:
// the write fails and the file stays as it was, its ACL and mode included.
TEST(TIniFile, WriteThatCannotCopyTheAccessRulesFailsAndKeepsTheFile) {
  struct Case {
    const char* what;
    bool fileHasAcl, folderHasDefault;
    RefusedCall call;
  } cases[] = {
      {"the ACL cannot be copied", true, false, {SYS_fsetxattr, EOPNOTSUPP}},
      {"a user attribute cannot be copied", false, false, {SYS_fsetxattr, ENOSPC}},
      {"the folder's default ACL cannot be taken off", false, true, {SYS_fremovexattr, EPERM}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("rhusettings.ini");
    const std::string text = "[VRTX]\nTimerKVTR=30\n";
    Spit(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const std::string origin = "operator's copy", acl = FileAcl(), folderAcl = FolderDefaultAcl();
    if (::setxattr(path.c_str(), "user.origin", origin.data(), origin.size(), 0) != 0)
      GTEST_SKIP() << "setxattr user.origin: " << std::strerror(errno);
    if (c.fileHasAcl && ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
      GTEST_SKIP() << "setxattr system.posix_acl_access: " << std::strerror(errno);
    if (c.folderHasDefault &&
        ::setxattr(dir.Path().c_str(), "system.posix_acl_default", folderAcl.data(), folderAcl.size(), 0) != 0)
      GTEST_SKIP() << "setxattr system.posix_acl_default: " << std::strerror(errno);
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const std::set<std::string> entries = FolderEntries(dir.Path());

    std::string why;
    const std::string problems = WithRefusedCalls(
        {c.call},
        [&]() -> std::string {
          try {
            TIniFile(path).WriteInteger("VRTX", "TimerKVTR", 90);
            return "the write reported success";
          } catch (const EIniFileException& e) {
            if (e.Error() != c.call.Error) return std::string("error: ") + std::strerror(e.Error());
          }
          return {};
        },
        why);
    if (!why.empty()) GTEST_SKIP() << "cannot refuse system calls: " << why;
    EXPECT_EQ(problems, "");
    EXPECT_EQ(Slurp(path), text);
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(Attribute(path, "user.origin"), origin);
    EXPECT_EQ(Attribute(path, "system.posix_acl_access"), c.fileHasAcl ? acl : "");
    EXPECT_EQ(FolderEntries(dir.Path()), entries);
  }
}

// Links that loop, or more links than the system follows, fail the write with
// the system's error, and nothing is made.
TEST(TIniFile, LinksThatLoopFailTheWrite) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> make;  // links rhusettings.ini onwards
  } cases[] = {
      {"two links to each other",
       [](const TempDir& d) {
         EXPECT_EQ(::symlink("other.ini", d.File("rhusettings.ini").c_str()), 0);
         EXPECT_EQ(::symlink("rhusettings.ini", d.File("other.ini").c_str()), 0);
       }},
      {"41 links to a file",
       [](const TempDir& d) {
         Spit(d.File("real.ini"), "[VRTX]\nTimerKVTR=30\n");
         std::string next = "real.ini";
         for (int i = 1; i <= 40; ++i) {
           const std::string name = "hop" + std::to_string(i);
           EXPECT_EQ(::symlink(next.c_str(), d.File(name).c_str()), 0);
           next = name;
         }
         EXPECT_EQ(::symlink(next.c_str(), d.File("rhusettings.ini").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir);
    const std::set<std::string> before = FolderEntries(dir.Path());
    const std::string path = dir.File("rhusettings.ini");
    try {
      TIniFile(path).WriteInteger("VRTX", "TimerKVTR", 90);
      ADD_FAILURE() << "no exception";
    } catch (const EIniFileException& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
      EXPECT_STREQ(std::strerror(e.Error()), "Too many levels of symbolic links");
    }
    EXPECT_EQ(FolderEntries(dir.Path()), before);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  }
}

// A temporary file that a write cut short (a crash before the rename) left
// beside the file goes with the next write; files that only look alike stay.
TEST(TIniFile, WriteRemovesWhatACutShortWriteLeftBehind) {
  TempDir dir;
  const std::string path = dir.File("rhusettings.ini");
  Spit(path, "[VRTX]\nTimerKVTR=30\n");
  const std::set<std::string> kept = {"rhusettings.ini", "rhusettings.ini.bak", "rhusettings.ini.iniwrite-backup1",
                                      "rhusettings.ini.iniwrite-a.bcd", "other.ini.iniwrite-Ab3xZ9"};
  for (const std::string& name : kept)
    if (name != "rhusettings.ini") Spit(dir.File(name), "kept");
  Spit(dir.File("rhusettings.ini.iniwrite-Ab3xZ9"), "[VRTX]\nTimerKVTR=1");
  Spit(dir.File("rhusettings.ini.iniwrite-000000"), "");

  TIniFile(path).WriteInteger("VRTX", "TimerKVTR", 90);

  EXPECT_EQ(FolderEntries(dir.Path()), kept);
  EXPECT_EQ(Slurp(path), "[VRTX]\nTimerKVTR=90\n");
}
