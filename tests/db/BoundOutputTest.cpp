// Output values returned in bound buffers, as SQL Server's and Oracle's drivers
// return them, run on a real driver that does the same: PostgreSQL's psqlODBC,
// calling functions with INOUT parameters through the SQL Server wrapper.
//
// The server: the one scripts/test announces in QUORIN_TEST_PG_PORT, else one
// of this program's own from scripts/testpg. Each test works in a schema of
// its own, so test programs can share the server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/MySqlStoredProc.h"
#include "platform/db/Connection.h"
#include "platform/db/DbTypes.h"
#include "platform/db/ProcCall.h"
#include "platform/db/Query.h"
#include "tests/support/ErrorOf.h"

namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// The server for the whole program.
class PgServer {
public:
  static const std::string& Port() {
    static PgServer server;
    return server.FPort;
  }
  ~PgServer() {
    if (!FDir.empty()) std::system((Script() + " stop " + FDir + " >/dev/null 2>&1; rm -rf " + FDir).c_str());
  }

private:
  PgServer() {
    FPort = EnvOr("QUORIN_TEST_PG_PORT", "");
    if (!FPort.empty()) return;
    char dir[] = "/tmp/quorin-testpg-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("cannot make a folder for the server");
    FDir = dir;
    const std::string cmd = Script() + " start " + FDir + " --owner " + std::to_string(getpid());
    FILE* out = popen(cmd.c_str(), "r");
    if (!out) throw std::runtime_error("cannot run scripts/testpg");
    char line[256];
    while (fgets(line, sizeof line, out)) {
      const std::string l(line);
      const std::string key = "QUORIN_TEST_PG_PORT=";
      const size_t at = l.find(key);
      if (at != std::string::npos) FPort = l.substr(at + key.size(), l.find_first_of("\r\n", at) - at - key.size());
    }
    if (pclose(out) != 0 || FPort.empty()) throw std::runtime_error("scripts/testpg start failed");
  }
  static std::string Script() {
#ifdef QUORIN_SOURCE_DIR_DEFAULT
    return EnvOr("QUORIN_SOURCE_DIR", QUORIN_SOURCE_DIR_DEFAULT) + "/scripts/testpg";
#else
    return EnvOr("QUORIN_SOURCE_DIR", ".") + "/scripts/testpg";
#endif
  }
  std::string FDir;
  std::string FPort;
};

// psqlODBC takes its logging from the driver's registration in odbcinst.ini,
// which Debian writes with CommLog=1, and goes back to it once a process's
// last connection closes even where the connection string said CommLog=0:
// each test process would leave a psqlodbc_*.log in /tmp. So this program
// reads the drivers from a copy of the registrations with both logs off, kept
// in the build folder (written whole, then renamed into place).
void QuietDriverLogs() {
  static const bool done = [] {
    const std::string from = EnvOr("ODBCSYSINI", "/etc") + "/odbcinst.ini";
    const std::string dir = EnvOr("QUORIN_BINARY_DIR", QUORIN_BINARY_DIR_DEFAULT) + "/tests/db/odbcinst";
    const std::string to = dir + "/odbcinst.ini";
    const std::string part = to + "." + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::ifstream in(from);
    std::ofstream out(part);
    std::string line;
    while (std::getline(in, line)) {
      std::string key = line.substr(0, line.find('='));
      key.erase(std::remove_if(key.begin(), key.end(), [](unsigned char c) { return std::isspace(c); }), key.end());
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      if (key == "commlog" || key == "debug") continue;
      out << line << "\n";
      if (key.size() > 1 && key.front() == '[') out << "CommLog=0\nDebug=0\n";
    }
    out.close();
    if (!in.eof() || !out || std::rename(part.c_str(), to.c_str()) != 0)
      throw std::runtime_error("cannot copy the ODBC driver registrations of " + from + " to " + to);
    setenv("ODBCSYSINI", dir.c_str(), 1);
    return true;
  }();
  (void)done;
}

class BoundOutputTest : public ::testing::Test {
protected:
  void SetUp() override {
    TOdbcAttributes a;
    a.Set("DRIVER", EnvOr("QUORIN_ODBC_PG_DRIVER", "PostgreSQL Unicode"));
    a.Set("SERVER", "127.0.0.1");
    a.Set("PORT", PgServer::Port());
    a.Set("DATABASE", "quorin_test");
    a.Set("UID", "quorin_test");
    a.Set("PWD", "quorin-test-pw");
    // Texts described without a size, as varchar(max) and PL/SQL parameters are.
    a.Set("MaxVarcharSize", "0");
    a.Set("MaxLongVarcharSize", "0");
    QuietDriverLogs();
    connection = std::make_shared<TDbConnection>(TDbEngine::SqlServer, a);
    connection->Open();
    // Lower case: the server folds unquoted names, the catalog lookup does not.
    schema = "t" + std::to_string(getpid()) + "_" + std::to_string(++testNumber);
    Exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    Exec("CREATE SCHEMA " + schema);
    // The shape of the summary procedures: inputs, then outputs the caller
    // sends again on the next call.
    Exec("CREATE FUNCTION " + schema +
         ".p_status(i_type varchar, i_value text, INOUT o_status integer, INOUT o_elapsed numeric, "
         "INOUT o_msg text, INOUT o_none text) LANGUAGE plpgsql AS $$ BEGIN "
         "o_status := coalesce(o_status, 0) + 1; "
         "o_msg := i_type || ':' || coalesce(i_value, 'null') || ' after ' || coalesce(o_msg, 'nothing'); "
         "o_none := NULL; END $$");
  }
  void TearDown() override {
    Exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    connection->Close();
  }
  void Exec(const std::string& sql) {
    TQuery q(connection);
    q.SetSQLText(sql);
    q.Execute();
  }

  std::shared_ptr<TDbConnection> connection;
  std::string schema;
  static inline int testNumber = 0;
};

TEST_F(BoundOutputTest, TextIntegerNullAndInOutSentAgain) {
  TMySqlStoredProc proc(schema + ".p_status", connection);
  TParams* list = proc.GetParams();
  ASSERT_EQ(list->Count(), 6);
  list->ParamByName("I_TYPE").SetAsString("0");
  list->ParamByName("i_value").SetAsString("host-ñ");
  list->ParamByName("o_elapsed").SetAsString("17");
  proc.executeProc();
  list = proc.GetParams();
  EXPECT_EQ(list->ParamByName("o_status").AsInteger(), 1);
  EXPECT_EQ(list->ParamByName("o_elapsed").AsInteger(), 17);
  EXPECT_EQ(list->ParamByName("o_msg").AsString(), "0:host-ñ after nothing");
  EXPECT_TRUE(list->ParamByName("o_none").IsNull());
  EXPECT_EQ(proc.getParamValue("O_MSG"), "0:host-ñ after nothing");

  // The next call sends every entry again, the outputs it brought back included.
  list->ParamByName("i_value").Clear();
  proc.executeProc();
  list = proc.GetParams();
  EXPECT_EQ(list->ParamByName("o_status").AsInteger(), 2);
  EXPECT_EQ(list->ParamByName("o_msg").AsString(), "0:null after 0:host-ñ after nothing");
  EXPECT_TRUE(list->ParamByName("o_none").IsNull());
}

TEST_F(BoundOutputTest, FractionalNumberReadsAsIntegerRoundedToEven) {
  TMySqlStoredProc proc(schema + ".p_status", connection);
  const struct {
    const char* Sent;
    int Read;
  } cases[] = {{"3.25", 3}, {"2.5", 2}, {"3.5", 4}, {"-2.5", -2}, {"0.51", 1}};
  for (const auto& c : cases) {
    proc.GetParams()->ParamByName("i_type").SetAsString("0");
    proc.GetParams()->ParamByName("o_elapsed").SetAsString(c.Sent);
    proc.executeProc();
    EXPECT_EQ(proc.GetParams()->ParamByName("o_elapsed").AsInteger(), c.Read) << c.Sent;
  }
}

TEST_F(BoundOutputTest, LongTextComesBackWholeAndOneTooLongIsAnError) {
  TMySqlStoredProc proc(schema + ".p_status", connection);
  // The message repeats the input: 20,000 characters outside ASCII come back whole.
  std::string longValue;
  for (int i = 0; i < 20000; ++i) longValue += "é";
  proc.GetParams()->ParamByName("i_type").SetAsString("L");
  proc.GetParams()->ParamByName("i_value").SetAsString(longValue);
  proc.executeProc();
  const std::string back = proc.GetParams()->ParamByName("o_msg").AsString();
  EXPECT_EQ(back.size(), longValue.size() + 16);
  EXPECT_TRUE(back == "L:" + longValue + " after nothing");

  // Beyond 32,767 characters the value does not fit: an error naming the
  // parameter, never a cut value.
  proc.GetParams()->ParamByName("o_msg").Clear();
  proc.GetParams()->ParamByName("i_value").SetAsString(std::string(40000, 'x'));
  try {
    proc.executeProc();
    ADD_FAILURE() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("'o_msg'"), std::string::npos) << e.what();
    EXPECT_EQ(e.SqlState(), "01004");
  }
}

// An output whose size the driver does not describe has room for 32,767
// characters: a value of exactly that size comes back whole, one character
// more is the error.
TEST_F(BoundOutputTest, ValueOfTheBufferSizeComesBackWholeAndOneMoreIsAnError) {
  TMySqlStoredProc proc(schema + ".p_status", connection);
  const size_t room = kUndescribedOutputChars;
  const size_t around = std::string("L:").size() + std::string(" after nothing").size();
  const struct {
    size_t Chars;  // of the value that comes back
    bool Fits;
  } cases[] = {{room, true}, {room + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Chars);
    std::string value;
    for (size_t i = 0; i < c.Chars - around; ++i) value += "é";
    proc.GetParams()->ParamByName("i_type").SetAsString("L");
    proc.GetParams()->ParamByName("i_value").SetAsString(value);
    // Sent as null, so the output's buffer has the room for undescribed sizes.
    proc.GetParams()->ParamByName("o_msg").Clear();
    try {
      proc.executeProc();
      EXPECT_TRUE(c.Fits) << "no exception";
      EXPECT_TRUE(proc.GetParams()->ParamByName("o_msg").AsString() == "L:" + value + " after nothing");
    } catch (const EDatabaseError& e) {
      EXPECT_FALSE(c.Fits) << e.what();
      EXPECT_NE(std::string(e.what()).find("'o_msg'"), std::string::npos) << e.what();
      EXPECT_EQ(e.SqlState(), "01004");
    }
  }
}

}  // namespace
