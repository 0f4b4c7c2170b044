// The Oracle stored-procedure object and the Oracle side of TDBManager, run on
// the test MariaDB through a connection tagged as Oracle (the engine's own
// server cannot run here; the wrapper's rules do not depend on it).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/DBManagerClass.h"
#include "foundation/MyOracleStoredProc.h"
#include "foundation/MySqlStoredProc.h"
#include "platform/db/DbTypes.h"
#include "platform/db/StoredProc.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/TestDatabase.h"

namespace {

using Row = std::vector<std::optional<std::string>>;

// SetUp opens two connections to the same MariaDB, one tagged as Oracle and one as SQL Server,
// built from the attributes DescribeConnection parses. It then points the manager at the Oracle
// connection with engine "ORACLE" without calling Connect.
class OracleWrapperTest : public ::testing::Test {
protected:
  void SetUp() override {
    db = TestDatabase::Create();
    TDBManager::FreeInstance();
    TDbEngine engine;
    TOdbcAttributes attributes;
    bool direct = false;
    TDBManager::DescribeConnection(db->ConnectionString(), "SQL", engine, attributes, direct);
    oracle = std::make_shared<TDbConnection>(TDbEngine::Oracle, attributes);
    oracle->Open();
    sqlServer = std::make_shared<TDbConnection>(TDbEngine::SqlServer, attributes);
    sqlServer->Open();
    TDBManager::GetInstance()->Engine = "ORACLE";
    TDBManager::GetInstance()->Connection = oracle;
  }
  void TearDown() override { TDBManager::FreeInstance(); }

  // CreateStoredProc returns a base pointer. Make checks that it is the Oracle object, then moves
  // ownership into a pointer of the derived type.
  std::unique_ptr<TMyOracleStoredProc> Make(const std::string& name) {
    std::unique_ptr<TMyStoredProc> proc = TDBManager::CreateStoredProc(name);
    auto* ora = dynamic_cast<TMyOracleStoredProc*>(proc.get());
    EXPECT_NE(ora, nullptr);
    proc.release();
    return std::unique_ptr<TMyOracleStoredProc>(ora);
  }

  std::unique_ptr<TestDatabase> db;
  std::shared_ptr<TDbConnection> oracle, sqlServer;
};

TEST_F(OracleWrapperTest, SetParamsSendsTheEntrysTypeAndKeepsTheClobType) {
  auto proc = Make("KVTR_VRT");
  TParams* list = proc->GetParams();
  // The server describes i_type as text, so its entry starts as ftWideString.
  ASSERT_EQ(list->ParamByName("i_type").DataType, ftWideString);
  // Set as an integer, the input goes as one: the inner parameter takes the type.
  list->ParamByName("i_type").SetAsInteger(7);
  list->ParamByName("i_value").SetAsString("host");
  // setParams copies the list's entries into the inner procedure, and each inner parameter takes
  // the type of its entry. LoadParamsReturn then rebuilds the list from the inner parameters, so
  // i_type reads back as ftInteger 7.
  proc->setParams(list);
  proc->LoadParamsReturn();
  EXPECT_EQ(proc->GetParams()->ParamByName("i_type").DataType, ftInteger);
  EXPECT_EQ(proc->GetParams()->ParamByName("i_type").AsInteger(), 7);

  // The same procedure described with a CLOB input, as Oracle's catalog gives one.
  auto* inner = static_cast<TStoredProc*>(proc->LoadWithOutPrepare("KVTR_VRT", oracle));
  inner->SetDescription({{"i_type", ptInput, SQL_VARCHAR, "VARCHAR2", 50, 0, 1},
                         {"i_value", ptInput, SQL_LONGVARCHAR, "CLOB", 0, 0, 2},
                         {"O_STATUS", ptOutput, SQL_INTEGER, "NUMBER", 10, 0, 3},
                         {"O_ELAPSED_TIME", ptOutput, SQL_INTEGER, "NUMBER", 10, 0, 4},
                         {"O_COMPONENT_ERR", ptOutput, SQL_VARCHAR, "VARCHAR2", 4000, 0, 5},
                         {"O_ORA_CODE", ptOutput, SQL_INTEGER, "NUMBER", 10, 0, 6},
                         {"O_ORA_MSG", ptOutput, SQL_VARCHAR, "VARCHAR2", 4000, 0, 7}},
                        TDbEngine::Oracle);
  proc->LoadParamsReturn();
  list = proc->GetParams();
  ASSERT_EQ(list->ParamByName("i_value").DataType, ftOraClob);
  list->ParamByName("i_type").SetAsString("0");
  // The entry is set as text, yet after the call i_value is still ftOraClob: a CLOB parameter
  // keeps its own type instead of taking the entry's.
  list->ParamByName("i_value").SetAsString("large text");  // the entry says text
  proc->executeProc();
  EXPECT_EQ(proc->GetParams()->ParamByName("i_value").DataType, ftOraClob);
  // A cleared CLOB is sent as NULL, as the second logged call shows.
  proc->GetParams()->ParamByName("i_value").Clear();
  proc->executeProc();
  auto calls = db->Calls("KVTR_VRT");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (Row{"0", "large text", std::nullopt}));
  EXPECT_EQ(calls[1], (Row{"0", std::nullopt, std::nullopt}));
}

// Preparing an unknown procedure fails without an error. setParams and LoadAllParams then do
// nothing visible, and only executeProc reports the driver's text.
TEST_F(OracleWrapperTest, FailedPreparationIsSwallowedUntilTheCallRuns) {
  auto proc = Make("NO_SUCH_PROC");
  EXPECT_EQ(proc->GetParams()->Count(), 0);
  EXPECT_EQ(ErrorOf([&] { proc->setParams(proc->GetParams()); }), "(no exception)");
  EXPECT_EQ(ErrorOf([&] { proc->LoadAllParams(); }), "(no exception)");
  EXPECT_EQ(ErrorOf([&] { proc->executeProc(); }), "Could not find stored procedure 'NO_SUCH_PROC'.");
}

TEST_F(OracleWrapperTest, RetrieveParamsOpensWithTheValuesTheInnerParametersHold) {
  auto proc = Make("PRC_BXF_MAIL");
  TParams* list = proc->GetParams();
  list->ParamByName("i_operation").SetAsString("S");
  list->ParamByName("i_option").SetAsString("A");
  list->ParamByName("i_mail_status").SetAsInteger(1);
  proc->executeProc();
  // The list is not sent: a changed entry does not reach the server.
  proc->GetParams()->ParamByName("i_option").SetAsString("B");
  proc->retrieveParams();
  auto calls = db->Calls("PRC_BXF_MAIL");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (Row{"S", "A", "1"}));
  // getParamValue ignores case and reads the inner parameter, not the list.
  EXPECT_EQ(proc->getParamValue("I_OPTION"), "A");
}

TEST_F(OracleWrapperTest, CloseReleasesThePreparedStatementAndGetParamValueReadsTheInnerParameter) {
  TestDatabase::ProcedureControl control;
  control.Status = 3;
  control.OraMsg = std::nullopt;
  db->SetProcedure("KVTR_VRT", control);
  auto proc = Make("KVTR_VRT");
  // Before any call an output reads as "".
  EXPECT_EQ(proc->getParamValue("o_status"), "");
  proc->GetParams()->ParamByName("i_type").SetAsString("0");
  auto* inner = static_cast<TStoredProc*>(proc->OpenProc());
  EXPECT_TRUE(inner->Prepared());
  EXPECT_EQ(proc->getParamValue("o_status"), "3");
  // O_ORA_MSG comes back NULL because OraMsg is nullopt, and getParamValue gives "" for it.
  EXPECT_EQ(proc->getParamValue("O_ORA_MSG"), "");
  EXPECT_EQ(ErrorOf([&] { proc->getParamValue("o_missing"); }), "Parameter 'o_missing' not found");
  // For Oracle, Close deactivates and unprepares the inner procedure. The next executeProc
  // prepares it again.
  proc->Close();
  EXPECT_FALSE(inner->Active());
  EXPECT_FALSE(inner->Prepared());
  // Runs again after the release.
  proc->executeProc();
  EXPECT_EQ(proc->GetParams()->ParamByName("O_STATUS").AsInteger(), 3);

  // SQL Server closes without releasing.
  TMySqlStoredProc sql("KVTR_VRT", sqlServer);
  auto* sqlInner = static_cast<TStoredProc*>(sql.OpenProc());
  sql.Close();
  EXPECT_TRUE(sqlInner->Prepared());
}

TEST_F(OracleWrapperTest, LoadWithOutPrepareMakesANewInnerProcedureAndKeepsTheList) {
  auto proc = Make("KVTR_VRT");
  // The new inner procedure is built for the given name and connection and is prepared, with 3
  // parameters. The list stays the 7 entries of KVTR_VRT.
  auto* inner = static_cast<TStoredProc*>(proc->LoadWithOutPrepare("PRC_BXF_MAIL", oracle));
  EXPECT_EQ(inner->StoredProcName, "PRC_BXF_MAIL");
  EXPECT_EQ(inner->Connection, oracle);
  EXPECT_TRUE(inner->Prepared());
  EXPECT_EQ(inner->ParamCount(), 3);
  EXPECT_EQ(proc->GetParams()->Count(), 7);  // not rebuilt
  EXPECT_EQ(proc->getParamValue("i_option"), "");
  // A failure passes to the caller and leaves the inner procedure as it was.
  EXPECT_EQ(ErrorOf([&] { proc->LoadWithOutPrepare("NO_SUCH_PROC", oracle); }),
            "Could not find stored procedure 'NO_SUCH_PROC'.");
  EXPECT_EQ(proc->getParamValue("i_option"), "");
  // An Oracle wrapper refuses a SQL Server connection.
  EXPECT_EQ(ErrorOf([&] { proc->LoadWithOutPrepare("PRC_BXF_MAIL", sqlServer); }), "Invalid class typecast");
}

TEST_F(OracleWrapperTest, WrapperGivenTheOtherEnginesConnectionIsAnInvalidTypecast) {
  // Each wrapper accepts only a connection of its own engine.
  EXPECT_EQ(ErrorOf([&] { TMyOracleStoredProc("KVTR_VRT", sqlServer); }), "Invalid class typecast");
  EXPECT_EQ(ErrorOf([&] { TMySqlStoredProc("KVTR_VRT", oracle); }), "Invalid class typecast");
  TDBManager::GetInstance()->Connection = sqlServer;
  // With engine "ORACLE" the factory builds the Oracle object, which then refuses the SQL Server
  // connection.
  EXPECT_EQ(ErrorOf([] { TDBManager::CreateStoredProc("KVTR_VRT"); }), "Invalid class typecast");
}

TEST_F(OracleWrapperTest, CloseQueryUnbindsForEveryEngineButSql) {
  for (const char* engine : {"ORACLE", "SQL"}) {
    TDBManager::GetInstance()->Engine = engine;
    // The connection is swapped before CreateQuery, so the query is made on the connection that
    // matches the engine.
    TDBManager::GetInstance()->Connection = std::string(engine) == "SQL" ? sqlServer : oracle;
    auto query = TDBManager::CreateQuery();
    TDBManager::SetSQL(query.get(), "SELECT COUNT(1) FROM CONFIGURACION");
    TDBManager::ExecuteQuery(query.get());
    ASSERT_TRUE(query->Active()) << engine;
    TDBManager::CloseQuery(query.get());
    EXPECT_FALSE(query->Active()) << engine;
    TStoredProc proc(TDBManager::GetInstance()->Connection);
    proc.StoredProcName = "PRC_BXF_MAIL";
    proc.Prepare();
    TDBManager::CloseQuery(&proc);
    // CloseQuery with "SQL" only closes; the connection and the preparation stay. With any other
    // engine it also clears the connection and unprepares the procedure.
    if (std::string(engine) == "SQL") {
      EXPECT_EQ(query->Connection, sqlServer);
      EXPECT_EQ(proc.Connection, sqlServer);
      EXPECT_TRUE(proc.Prepared());
    } else {
      EXPECT_EQ(query->Connection, nullptr);
      EXPECT_EQ(proc.Connection, nullptr);
      EXPECT_FALSE(proc.Prepared());
    }
  }
}

}  // namespace
