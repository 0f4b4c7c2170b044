// cmake --install: the programs and the settings library land under the
// prefix (DESTDIR honoured), carry no search path into the build or source
// tree, and run with the build tree out of sight.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/ReadFile.h"
#include "tests/support/SmtpServer.h"
#include "tests/support/TreePaths.h"

namespace {

const std::string kBuild = BuildTree();
const std::string kSource = SourceTree();
const std::vector<std::string> kInstalled = {"bin/courivex", "bin/vaultren", "bin/kestrow-tool", "bin/quorin-pipe",
                                             "lib/libKestrow.so"};

int Shell(const std::string& command, std::string& output, const std::string& dir) {
  const std::string out = dir + "/shell.out";
  const int rc = std::system((command + " >'" + out + "' 2>&1").c_str());
  output = ReadFile(out);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class InstallRules : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("quorin-install-rules-"); }
  void TearDown() override { RemoveTree(dir_); }
  std::string dir_;
};

TEST_F(InstallRules, PrefixAndDestdirAreHonouredAndNoSearchPathLeadsIntoTheTree) {
  std::string out;
  const std::string prefix = dir_ + "/prefix";
  ASSERT_EQ(Shell("cmake --install '" + kBuild + "' --prefix '" + prefix + "'", out, dir_), 0) << out;
  ASSERT_EQ(Shell("DESTDIR='" + dir_ + "/dest' cmake --install '" + kBuild + "' --prefix /opt/quorin", out, dir_), 0)
      << out;
  for (const std::string& file : kInstalled) {
    EXPECT_TRUE(IsFile(prefix + "/" + file)) << file;
    EXPECT_TRUE(IsFile(dir_ + "/dest/opt/quorin/" + file)) << file;
    ASSERT_EQ(Shell("readelf -d '" + prefix + "/" + file + "'", out, dir_), 0) << out;
    for (const std::string& tree : {kBuild, kSource})
      EXPECT_EQ(out.find(tree), std::string::npos) << file << " names " << tree << ":\n" << out;
  }
}

// The installed programs run with the build and source trees hidden (an
// empty folder mounted over each, in a mount namespace of the child's own):
// they load the installed libKestrow.so.
TEST_F(InstallRules, InstalledProgramsRunWithTheBuildTreeOutOfSight) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding the build tree takes a mount namespace (root)";
  std::string out;
  const std::string prefix = dir_ + "/prefix";
  ASSERT_EQ(Shell("cmake --install '" + kBuild + "' --prefix '" + prefix + "'", out, dir_), 0) << out;
  const std::string result = dir_ + "/result";
  const std::string tool = prefix + "/bin/kestrow-tool", courivex = prefix + "/bin/courivex";
  const std::string key = dir_ + "/kestrow.key";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(120);
    for (const std::string& tree : {kBuild, kSource})
      if (::mount("tmpfs", tree.c_str(), "tmpfs", 0, "mode=0755") != 0) _exit(121);
    ::unsetenv("LD_LIBRARY_PATH");
    ::setenv("KESTROW_CONFIG", (dir_ + "/none.conf").c_str(), 1);
    // kestrow-tool makes a key; courivex without a switch prints its usage
    // (exit 2), which it reaches only once the loader found libKestrow.so.
    const std::string script = "'" + tool + "' genkey --key '" + key + "'; echo tool=$?; '" + courivex +
                               "'; echo courivex=$?; ls '" + kBuild + "' | wc -l";
    execl("/bin/sh", "sh", "-c", ("{ " + script + "; } >'" + result + "' 2>&1").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const std::string said = ReadFile(result);
  EXPECT_NE(said.find("tool=0"), std::string::npos) << said;
  EXPECT_TRUE(IsFile(key));
  EXPECT_NE(said.find("courivex=2"), std::string::npos) << said;
  EXPECT_NE(said.find("usage: courivex"), std::string::npos) << said;
  EXPECT_EQ(said.find("cannot open shared object"), std::string::npos) << said;
  EXPECT_NE(said.find("\n0\n"), std::string::npos) << "the build tree was not out of sight:\n" << said;
}

}  // namespace
