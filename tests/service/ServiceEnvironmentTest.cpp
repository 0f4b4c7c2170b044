// The services' environment file, read as systemd's EnvironmentFile= reads it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/service/ServiceEnvironment.h"

namespace {

// Makes a uniquely named file with mkstemp and rewrites it in binary mode so carriage returns
// reach the reader unchanged; the caller unlinks it.
std::string TempFile(const std::string& text) {
  char name[] = "/tmp/quorin-envfile-XXXXXX";
  const int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::ofstream(name, std::ios::binary) << text;
  return name;
}

// Brackets show leading or trailing spaces and empty values, so A=[] stands apart from no A at
// all.
std::string Joined(const std::vector<TEnvironmentVariable>& vars) {
  std::string s;
  for (const auto& v : vars) s += v.Name + "=[" + v.Value + "]\n";
  return s;
}

TEST(ServiceEnvironment, LinesAreReadAsSystemdReadsThem) {
  // Each case lists the file text, the variables expected and the count of skipped lines. They
  // show that 'it''s' joins to its and that a backslash-newline joins two lines into onetwo. A #
  // after a value stays part of it, and a repeated name is kept twice. A name starting with a
  // digit or holding a dash is skipped like a line without =.
  const struct {
    const char* text;
    const char* vars;
    size_t skipped;
  } cases[] = {
      {"QUORIN_ODBC_SQLSERVER_DRIVER=FreeTDS\n", "QUORIN_ODBC_SQLSERVER_DRIVER=[FreeTDS]\n", 0},
      {"# a comment\n; another\n\n   \nA=1", "A=[1]\n", 0},
      {"  A  =   spaced value  \t\n", "A=[spaced value]\n", 0},
      {"A=\"MariaDB Unicode\"\nB='it''s'\n", "A=[MariaDB Unicode]\nB=[its]\n", 0},
      {"A=\"q \\\" b \\\\ d \\$ n \\n\"\n", "A=[q \" b \\ d $ n \\n]\n", 0},
      {"A='  kept  '  \n", "A=[  kept  ]\n", 0},
      {"A=one\\\ntwo\nB=2\n", "A=[onetwo]\nB=[2]\n", 0},
      {"A=x # not a comment\n", "A=[x # not a comment]\n", 0},
      {"A=1\nA=2\n", "A=[1]\nA=[2]\n", 0},
      {"A=\r\nB=b\r\n", "A=[]\nB=[b]\n", 0},
      {"1BAD=x\nno equals sign\nBAD-NAME=y\nGOOD=z\n", "GOOD=[z]\n", 3},
  };
  for (const auto& c : cases) {
    const std::string path = TempFile(c.text);
    std::vector<TEnvironmentVariable> vars;
    std::vector<std::string> skipped;
    std::string error;
    EXPECT_TRUE(ReadEnvironmentFile(path, vars, skipped, error)) << error;
    EXPECT_EQ(Joined(vars), c.vars) << c.text;
    EXPECT_EQ(skipped.size(), c.skipped) << c.text;
    ::unlink(path.c_str());
  }
}

TEST(ServiceEnvironment, AMissingFileIsEmptyAndAnUnreadableOneIsAnError) {
  std::vector<TEnvironmentVariable> vars;
  std::vector<std::string> skipped;
  std::string error;
  EXPECT_TRUE(ReadEnvironmentFile("/nonexistent/quorin/environment", vars, skipped, error));
  EXPECT_TRUE(vars.empty());
  // A folder where the file should be cannot be read.
  EXPECT_FALSE(ReadEnvironmentFile("/tmp", vars, skipped, error));
  EXPECT_NE(error.find("/tmp"), std::string::npos) << error;
}

// ApplyServiceEnvironment takes the file path from QUORIN_ENVIRONMENT_FILE and lets the file's
// values replace inherited ones. It returns an empty string on success and otherwise a message
// naming the file.
TEST(ServiceEnvironment, ApplyingSetsTheFilesValuesOverInheritedOnes) {
  const std::string path = TempFile("QUORIN_ENV_TEST_A=from file\nQUORIN_ENV_TEST_B=\"b\"\n");
  ::setenv("QUORIN_ENVIRONMENT_FILE", path.c_str(), 1);
  ::setenv("QUORIN_ENV_TEST_A", "inherited", 1);
  EXPECT_EQ(ApplyServiceEnvironment(), "");
  EXPECT_STREQ(std::getenv("QUORIN_ENV_TEST_A"), "from file");
  EXPECT_STREQ(std::getenv("QUORIN_ENV_TEST_B"), "b");
  ::chmod(path.c_str(), 0);
  // With mode 0 the file cannot be read, but root reads it regardless, so that check runs only for
  // other users.
  if (::geteuid() != 0) {
    EXPECT_NE(ApplyServiceEnvironment().find(path), std::string::npos);
  }
  ::unlink(path.c_str());
  EXPECT_EQ(ApplyServiceEnvironment(), "") << "a missing file is no error";
  ::unsetenv("QUORIN_ENVIRONMENT_FILE");
  // With the variable unset the default path is used.
  EXPECT_EQ(ServiceEnvironmentPath(), "/etc/quorin/environment");
}

}  // namespace
