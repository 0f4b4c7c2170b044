// The settings library as the programs meet it at load time, through stub
// copies of libKestrow.so found first on the library path: a copy that lacks
// one export stops the start of the real programs; a recording copy shows the
// call forms of the wrappers.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/ReadFile.h"
#include "tests/support/SmtpServer.h"

namespace {

struct RunResult {
  int ExitCode = -1;
  std::string Out, Err;
};

// Runs the program with the stub library of the given folder first on the
// library path; the stub records its calls in `record`. `timeout` ends a
// program that would run on (a service that started although it should not).
RunResult RunWithStub(const std::string& stubDir, const std::string& record, const std::string& program,
                const std::string& args, const std::string& scratch) {
  const std::string out = scratch + "/out", err = scratch + "/err";
  const std::string command = "LD_LIBRARY_PATH='" + stubDir + "' KESTROW_STUB_LOG='" + record +
                              "' QUORIN_RUNTIME_DIR='" + scratch + "/run' QUORIN_EVENT_LOG='" + scratch +
                              "/events.log' NOTIFY_SOCKET= timeout 20 '" + program + "' " + args + " >'" + out +
                              "' 2>'" + err + "'";
  const int status = std::system(command.c_str());
  RunResult r;
  r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.Out = ReadFile(out);
  r.Err = ReadFile(err);
  return r;
}

class KestrowStub : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("kestrow-stub"); }
  void TearDown() override { RemoveTree(dir_); }
  std::string Stub(const std::string& variant) const { return std::string(KESTROW_STUB_DIR) + "/" + variant; }
  std::string Record() const { return dir_ + "/calls"; }
  std::string dir_;
};

TEST_F(KestrowStub, ALibraryLackingAnImportStopsTheStart) {
  const struct {
    const char* program;
    const char* serviceName;
    const char* stub;
    const char* missing;
  } cases[] = {
      {COURIVEX_PATH, "MailerQuorin", "without_DecryptDB", "_DecryptDB"},
      {VAULTREN_PATH, "DBManagerQuorin", "without_GetWindowsDirectoryT", "_GetWindowsDirectoryT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    std::remove(Record().c_str());
    const RunResult run = RunWithStub(Stub(c.stub), Record(), c.program,
                                std::string("/startedbyscm:0123ABCD-89ABCDEF-") + c.serviceName, dir_);
    // The loader refuses the program before any of its code runs.
    EXPECT_EQ(run.ExitCode, 127) << run.Err;
    EXPECT_NE(run.Err.find(std::string("undefined symbol: ") + c.missing), std::string::npos) << run.Err;
    EXPECT_EQ(ReadFile(Record()), "");
    EXPECT_EQ(ReadFile(dir_ + "/events.log"), "");

    // With every export there, the same program gets past the loader (here to
    // its usage text).
    const RunResult whole = RunWithStub(Stub("recording"), Record(), c.program, "", dir_);
    EXPECT_EQ(whole.ExitCode, 2) << whole.Err;
    EXPECT_NE(whole.Err.find("usage:"), std::string::npos) << whole.Err;
  }
}

TEST_F(KestrowStub, WrappersCallTheExportsWithTheirArgumentForms) {
  const RunResult run = RunWithStub(Stub("recording"), Record(), WRAPPER_CALLS_PATH, "", dir_);
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  const std::string x255(255, 'x');
  EXPECT_EQ(ReadFile(Record()),
            "_LoadSetting\n"
            "_LoadIdioma capacity=255\n"
            "_LoadEngine capacity=255\n"
            "_LoadDirectConnection capacity=255\n"
            "_GetWindowsDirectoryT capacity=255\n"
            "_DecryptDB length=255 text=" + x255 + " capacity=255\n"
            "_DecryptDB length=0 text= capacity=255\n"
            "_DecryptDB length=3 text=abc capacity=255\n");
  // The answers are the length-prefixed texts the stub wrote (cut at 255).
  EXPECT_EQ(run.Out,
            "/stub/log\nstub_LoadIdioma\nstub_LoadEngine\nstub_LoadDirectConnection\nstub_GetWindowsDirectoryT\n" +
                ("plain:" + x255).substr(0, 255) + "\nplain:\nplain:abc\n");
}

// Both services ask the settings library for the engine name before the
// connection string when they connect at start, whatever order a compiler
// gives to a call's arguments.
TEST_F(KestrowStub, ServicesAskForTheEngineBeforeTheConnection) {
  const struct {
    const char* program;
    const char* serviceName;
  } cases[] = {{COURIVEX_PATH, "MailerQuorin"}, {VAULTREN_PATH, "DBManagerQuorin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    std::remove(Record().c_str());
    setenv("LD_LIBRARY_PATH", Stub("recording").c_str(), 1);
    setenv("KESTROW_STUB_LOG", Record().c_str(), 1);
    setenv("QUORIN_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    setenv("QUORIN_EVENT_LOG", (dir_ + "/events.log").c_str(), 1);
    unsetenv("NOTIFY_SOCKET");
    Child service(c.program, {std::string("/startedbyscm:0123ABCD-89ABCDEF-") + c.serviceName}, dir_ + "/service");
    for (const char* name : {"LD_LIBRARY_PATH", "KESTROW_STUB_LOG", "QUORIN_RUNTIME_DIR", "QUORIN_EVENT_LOG"})
      unsetenv(name);
    std::string calls;
    for (int i = 0; i < 200 && calls.find("_LoadDirectConnection") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      calls = ReadFile(Record());
    }
    service.Signal(SIGTERM);
    service.Wait();
    const auto engine = calls.find("_LoadEngine");
    const auto connection = calls.find("_LoadDirectConnection");
    ASSERT_NE(connection, std::string::npos) << calls;
    EXPECT_LT(engine, connection) << calls;
  }
}

}  // namespace
