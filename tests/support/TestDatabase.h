#pragma once
// A fresh test database on a throwaway MariaDB, loaded from db/*.sql.
//
// When QUORIN_TEST_MYSQL_SOCKET and QUORIN_TEST_MYSQL_PORT are set (scripts/test
// starts one shared server with scripts/testdb), Create() makes a new database
// on that server and drops it again in the destructor. Otherwise, and always
// for Private(), a server of its own is started on 127.0.0.1 (from a template
// data folder made once per build folder) and stopped in the destructor.
//
// The services reach it as a SQL Server: engine "SQL", the connection string
// of ConnectionString(), and QUORIN_ODBC_SQLSERVER_DRIVER=MariaDB Unicode,
// which the constructor sets in the process environment.
//
// Usage:
//   auto db = TestDatabase::Create();
//   TDBManager::Connect(db->ConnectionString(), "SQL");
//   db->Exec("INSERT INTO MAIL (...) VALUES (...)");
//   EXPECT_EQ(db->Scalar("SELECT STATUS FROM MAIL WHERE IDMAIL = 1"), "2");
//
// Test control of the procedures (see db/*.sql): the table VRT_CONTROL holds,
// per procedure name, the outputs of the five *_VRT procedures, a delay and a
// failure text (SetProcedure below); every procedure call is written to
// CALL_LOG (PROC_NAME, ARG1, ARG2, ARG3 as text, NULL kept) in call order.

#include <memory>
#include <optional>
#include <string>
#include <vector>

class TestDatabase {
public:
  // A new database: on the shared server when one is announced, else private.
  static std::unique_ptr<TestDatabase> Create();
  // A new database on a server of its own (for tests that kill the server).
  static std::unique_ptr<TestDatabase> Private();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // "User ID=USER;Password=PW;Data Source=127.0.0.1,PORT;Initial Catalog=DB"
  std::string ConnectionString() const;
  static std::string Engine() { return "SQL"; }
  const std::string& Database() const { return FDatabase; }
  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FPassword; }
  int Port() const { return FPort; }
  const std::string& Socket() const { return FSocket; }
  bool IsPrivate() const { return FPrivate; }

  // Runs SQL (one or more statements) in the database; throws std::runtime_error
  // with the client's message on failure.
  void Exec(const std::string& Sql);
  // Rows of a query, each value as text; NULL reads as std::nullopt.
  std::vector<std::vector<std::optional<std::string>>> Query(const std::string& Sql);
  // First column of the first row as text ("" for NULL or no row).
  std::string Scalar(const std::string& Sql);

  // Behaviour of a procedure (any name; the *_VRT outputs apply to those five):
  // outputs (std::nullopt = NULL), a delay in seconds, and a failure text that
  // makes the call fail with that message (std::nullopt = no failure).
  struct ProcedureControl {
    std::optional<int> Status = 1;
    std::optional<int> ElapsedTime = 0;
    std::optional<std::string> ComponentErr = std::string();
    std::optional<int> OraCode = 0;
    std::optional<std::string> OraMsg = std::string();
    double DelaySeconds = 0;
    std::optional<std::string> FailText;
    // For PRC_BXF_MAIL and PRC_KVTR_SUMARY: fail only for this operation and
    // option pair (e.g. "SB"); empty: every call.
    std::string FailWhen;
  };
  void SetProcedure(const std::string& ProcName, const ProcedureControl& Control);
  // The calls recorded for a procedure, in order: each ARG1..ARG3.
  std::vector<std::vector<std::optional<std::string>>> Calls(const std::string& ProcName);

  // Private servers only: kill the server at once (SIGKILL, waited for), and
  // start it again on the same port and data.
  void Kill();
  void Restart();

private:
  TestDatabase() = default;
  void StartServer();
  void CreateDatabase();

  bool FPrivate = false;
  std::string FDir;  // private server's folder
  std::string FSocket;
  int FPort = 0;
  int FPid = 0;
  std::string FDatabase;
  std::string FUser;
  std::string FPassword;
};
