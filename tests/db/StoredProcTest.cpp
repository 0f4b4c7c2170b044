// Stored-procedure objects against the test MariaDB (SQL Server engine path).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/DBManagerClass.h"
#include "foundation/MySqlStoredProc.h"
#include "foundation/MyStoredProc.h"
#include "platform/db/DbTypes.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/TestDatabase.h"

namespace {

// The names come back in list order, which is the order the procedure describes its parameters.
std::vector<std::string> Names(TParams* params) {
  std::vector<std::string> names;
  for (int i = 0; i < params->Count(); ++i) names.push_back(params->Items(i).Name);
  return names;
}

class StoredProcTest : public ::testing::Test {
protected:
  void SetUp() override {
    db = TestDatabase::Create();
    TDBManager::FreeInstance();
    TDBManager::Connect(db->ConnectionString(), TestDatabase::Engine());
  }
  void TearDown() override { TDBManager::FreeInstance(); }

  void AddMails(int count, int status) {
    std::string sql;
    for (int i = 0; i < count; ++i)
      sql += "INSERT INTO MAIL (STATUS, BODY, SENDER, RECEIVER, SUBJECT, CATEGORY, FL_STR_SERVER, FL_INT_PROTOCOL, "
             "FL_INT_FORMAT, fl_int_port, fl_str_user_account, fl_str_user_password, fl_int_ssl) VALUES (" +
             std::to_string(status) + ", 'body', 'a@example.com', 'b@example.com', 'subj', 'cat', 'localhost', 1, 0, "
             "'25', '', '', 0);\n";
    db->Exec(sql);
  }

  std::unique_ptr<TestDatabase> db;
};

TEST_F(StoredProcTest, DescribesParametersInOrderWithNullValues) {
  auto mail = TDBManager::CreateStoredProc("PRC_BXF_MAIL");
  EXPECT_NE(dynamic_cast<TMySqlStoredProc*>(mail.get()), nullptr);
  // The names keep the case the server gives them, lower and upper mixed.
  EXPECT_EQ(Names(mail->GetParams()), (std::vector<std::string>{"i_operation", "i_option", "i_mail_status"}));
  // Operations the SQL Server object does not provide, called through the base.
  EXPECT_EQ(ErrorOf([&] { mail->LoadAllParams(); }), "Abstract Error");
  EXPECT_EQ(ErrorOf([&] { mail->Clone(nullptr); }), "Abstract Error");
  EXPECT_EQ(ErrorOf([&] { mail->LoadWithOutPrepare("PRC_BXF_MAIL", nullptr); }), "Abstract Error");
  // Its own list rebuild runs when called on it.
  static_cast<TMySqlStoredProc*>(mail.get())->LoadAllParams();
  EXPECT_EQ(mail->GetParams()->Count(), 3);
  // The lower-case name resolves too. Every parameter starts null, and O_STATUS is described as
  // ftInteger.
  auto vrt = TDBManager::CreateStoredProc("kvtr_vrt");
  EXPECT_EQ(Names(vrt->GetParams()), (std::vector<std::string>{"i_type", "i_value", "O_STATUS", "O_ELAPSED_TIME",
                                                               "O_COMPONENT_ERR", "O_ORA_CODE", "O_ORA_MSG"}));
  for (int i = 0; i < vrt->GetParams()->Count(); ++i) EXPECT_TRUE(vrt->GetParams()->Items(i).IsNull());
  EXPECT_EQ(vrt->GetParams()->ParamByName("O_STATUS").DataType, ftInteger);
}

TEST_F(StoredProcTest, OpenProcReadsAllRowsAndSendsInputsInAnyCaseUnsetAsNull) {
  // Worked counts: 70 mails with status 1 and 3 with status 2. Option A with status 1 counts 70,
  // not 73. Option B returns 64 of those 70 rows.
  AddMails(70, 1);
  AddMails(3, 2);
  // A long body with characters outside ASCII is read whole.
  db->Exec("UPDATE MAIL SET BODY = CONCAT(REPEAT('ñé€\\r\\n', 5000), 'end') WHERE IDMAIL = 1");
  {
    auto count = TDBManager::CreateStoredProc("PRC_BXF_MAIL");
    // Parameter names are matched in any case.
    count->GetParams()->ParamByName("I_OPERATION").SetAsString("S");
    count->GetParams()->ParamByName("i_Option").SetAsString("A");
    count->GetParams()->ParamByName("i_mail_status").SetAsInteger(1);
    TDataSet* ds = count->OpenProc();
    ASSERT_EQ(ds->RecordCount(), 1);
    EXPECT_EQ(ds->FieldByName("COUNTMAILS").AsInteger(), 70);
    // The dataset OpenProc returns is an in-memory one marked LocalUpdate.
    EXPECT_TRUE(ds->LocalUpdate);
  }
  auto batch = TDBManager::CreateStoredProc("PRC_BXF_MAIL");
  batch->GetParams()->ParamByName("i_operation").SetAsString("S");
  batch->GetParams()->ParamByName("i_option").SetAsString("B");
  batch->GetParams()->ParamByName("i_mail_status").SetAsInteger(1);
  TDataSet* ds = batch->OpenProc();
  EXPECT_EQ(ds->RecordCount(), 64);
  EXPECT_FALSE(ds->Eof());
  EXPECT_EQ(ds->FieldByName("idmail").AsInteger(), 1);
  EXPECT_EQ(ds->FieldByName("fl_int_port").AsInteger(), 25);
  std::string longBody;
  for (int i = 0; i < 5000; ++i) longBody += "ñé€\r\n";
  EXPECT_EQ(ds->FieldByName("BODY").AsString(), longBody + "end");
  int rows = 0;
  // First rewinds the cursor, so all 64 rows are counted from the start.
  for (ds->First(); !ds->Eof(); ds->Next()) ++rows;
  EXPECT_EQ(rows, 64);
  batch->Close();

  // i_mail_status is never set, so it is sent as NULL, as the third logged call shows.
  auto update = TDBManager::CreateStoredProc("PRC_BXF_MAIL");
  update->GetParams()->ParamByName("i_operation").SetAsString("U");
  update->GetParams()->ParamByName("i_option").SetAsString("A");
  update->executeProc();
  update->Close();

  // Calls returns one row per call, oldest first, with the input values as text or nullopt.
  auto calls = db->Calls("PRC_BXF_MAIL");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::optional<std::string>>{"S", "A", "1"}));
  EXPECT_EQ(calls[1], (std::vector<std::optional<std::string>>{"S", "B", "1"}));
  EXPECT_EQ(calls[2], (std::vector<std::optional<std::string>>{"U", "A", std::nullopt}));
}

TEST_F(StoredProcTest, ExecuteProcBringsBackEveryOutputIntoNewEntriesOfTheSameList) {
  TestDatabase::ProcedureControl control;
  control.Status = 3;
  control.ElapsedTime = 17;
  control.ComponentErr = "component ñ";
  control.OraCode = std::nullopt;
  control.OraMsg = std::nullopt;
  db->SetProcedure("KVTR_VRT", control);

  auto proc = TDBManager::CreateStoredProc("KVTR_VRT");
  TParams* list = proc->GetParams();
  list->ParamByName("I_TYPE").SetAsString("0");
  list->ParamByName("i_value").SetAsString("host-1");
  list->ParamByName("i_type").Size = 12345;  // marks the entry object
  proc->executeProc();
  EXPECT_EQ(proc->GetParams(), list);
  EXPECT_EQ(list->ParamByName("i_type").Size, 0);  // a new entry
  EXPECT_EQ(list->ParamByName("i_type").AsString(), "0");
  EXPECT_EQ(list->ParamByName("O_STATUS").AsInteger(), 3);
  EXPECT_EQ(list->ParamByName("o_elapsed_time").AsInteger(), 17);
  EXPECT_EQ(list->ParamByName("O_COMPONENT_ERR").AsString(), "component ñ");
  // A NULL output reads as null, and AsInteger gives 0 for it.
  EXPECT_TRUE(list->ParamByName("O_ORA_CODE").IsNull());
  EXPECT_EQ(list->ParamByName("O_ORA_CODE").AsInteger(), 0);
  EXPECT_TRUE(list->ParamByName("O_ORA_MSG").IsNull());
  EXPECT_EQ(proc->getParamValue("O_STATUS"), "3");

  // Executed again: every entry goes again; outputs follow the new control.
  control.OraCode = 5;
  control.OraMsg = "stop now";
  db->SetProcedure("KVTR_VRT", control);
  // The second run sends every input again (see calls[1]), and the outputs follow the new control
  // values.
  proc->executeProc();
  EXPECT_EQ(proc->GetParams()->ParamByName("O_ORA_CODE").AsInteger(), 5);
  EXPECT_EQ(proc->GetParams()->ParamByName("O_ORA_MSG").AsString(), "stop now");
  auto calls = db->Calls("KVTR_VRT");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::vector<std::optional<std::string>>{"0", "host-1", std::nullopt}));
}

TEST_F(StoredProcTest, FailuresCarryTheDriversAndTheListsTexts) {
  EXPECT_EQ(ErrorOf([] { TDBManager::CreateStoredProc("NO_SUCH_PROC"); }),
            "Could not find stored procedure 'NO_SUCH_PROC'.");
  EXPECT_EQ(ErrorOf([] { TDBManager::CreateStoredProc(""); }), "StoredProcName must be defined");
  // Nothing outside a plain name reaches the call text.
  EXPECT_NE(ErrorOf([] { TDBManager::CreateStoredProc("KVTR_VRT(); DROP TABLE MAIL; --"); }), "(no exception)");
  EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM MAIL"), "0");

  auto proc = TDBManager::CreateStoredProc("PRC_BXF_MAIL");
  EXPECT_EQ(ErrorOf([&] { proc->GetParams()->ParamByName("i_setid"); }), "Parameter 'i_setid' not found");
  // An entry the procedure lacks fails the execution.
  proc->GetParams()->Add().Name = "i_extra";
  EXPECT_EQ(ErrorOf([&] { proc->executeProc(); }), "Parameter 'i_extra' not found");

  TestDatabase::ProcedureControl control;
  control.FailText = "batch refused";
  control.FailWhen = "SB";
  db->SetProcedure("PRC_BXF_MAIL", control);
  auto batch = TDBManager::CreateStoredProc("PRC_BXF_MAIL");
  batch->GetParams()->ParamByName("i_operation").SetAsString("S");
  batch->GetParams()->ParamByName("i_option").SetAsString("B");
  // A status that is not a number fails first with the server's conversion error, before the
  // configured failure is reached.
  batch->GetParams()->ParamByName("i_mail_status").SetAsString("not a number");
  EXPECT_NE(ErrorOf([&] { batch->OpenProc(); }).find("Incorrect integer value"), std::string::npos);
  batch->GetParams()->ParamByName("i_mail_status").SetAsInteger(1);
  EXPECT_EQ(ErrorOf([&] { batch->OpenProc(); }), "batch refused");
  // The connection is usable after the failures.
  batch->GetParams()->ParamByName("i_option").SetAsString("A");
  // The count is 0 because this test inserts no mail.
  EXPECT_EQ(batch->OpenProc()->FieldByName("countmails").AsInteger(), 0);
}

TEST_F(StoredProcTest, TakenOverResultSetOutlivesItsProcedureObject) {
  AddMails(5, 1);
  std::unique_ptr<TDataSet> result;
  // weak_ptr watches the first connection without keeping it alive.
  std::weak_ptr<TDbConnection> firstConnection = TDBManager::GetInstance()->Connection;
  {
    auto proc = TDBManager::CreateStoredProc("PRC_BXF_MAIL");
    proc->GetParams()->ParamByName("i_operation").SetAsString("S");
    proc->GetParams()->ParamByName("i_option").SetAsString("B");
    proc->GetParams()->ParamByName("i_mail_status").SetAsInteger(1);
    // TakeOver moves the result set out of the procedure object. The object keeps working and
    // builds a new inner procedure for the next call.
    result = proc->OpenProc()->TakeOver();
    // The object stays usable: it makes a new inner procedure.
    proc->GetParams()->ParamByName("i_option").SetAsString("A");
    EXPECT_EQ(proc->OpenProc()->FieldByName("countmails").AsInteger(), 5);
  }
  // A reconnection replaces the connection; the old one is freed once nothing uses it.
  TDBManager::Connect(db->ConnectionString(), "SQL");
  ASSERT_EQ(result->RecordCount(), 5);
  EXPECT_EQ(result->FieldByName("IDMAIL").AsInteger(), 1);
  result->Last();
  EXPECT_EQ(result->FieldByName("IDMAIL").AsInteger(), 5);
  // The taken result set still holds the first connection after the reconnect. Only when the
  // result set is dropped is that connection freed.
  EXPECT_FALSE(firstConnection.expired());  // the result set still refers to it
  result.reset();
  EXPECT_TRUE(firstConnection.expired());
}

TEST_F(StoredProcTest, ProcedureWithoutParameters) {
  // DELIMITER lets the script hold a body with semicolons. The procedure logs each call and
  // returns two rows.
  db->Exec("DELIMITER //\nCREATE PROCEDURE P_NOARGS() BEGIN INSERT INTO CALL_LOG (PROC_NAME) VALUES ('P_NOARGS'); "
           "SELECT 1 AS one UNION ALL SELECT 2; END //\nDELIMITER ;\n");
  auto proc = TDBManager::CreateStoredProc("P_NOARGS");
  EXPECT_EQ(proc->GetParams()->Count(), 0);
  proc->executeProc();
  TDataSet* ds = proc->OpenProc();
  EXPECT_EQ(ds->RecordCount(), 2);
  // Both executeProc and OpenProc called the procedure, so two calls are logged.
  EXPECT_EQ(db->Calls("P_NOARGS").size(), 2u);
  // A setting-style call: a row, read by column name.
  auto setting = TDBManager::CreateStoredProc("PRC_KVTR_SUMARY");
  setting->GetParams()->ParamByName("i_operation").SetAsString("S");
  setting->GetParams()->ParamByName("i_option").SetAsString("B");
  setting->GetParams()->ParamByName("i_setid").SetAsInteger(2108);
  TDataSet* row = setting->OpenProc();
  ASSERT_EQ(row->RecordCount(), 1);
  EXPECT_EQ(row->FieldByName("AUX").AsString(), "0");
  EXPECT_EQ(row->FieldByName("setvalue").AsString(), "");
  // setvalue is an empty string that is not NULL, so "" alone does not tell an empty value from a
  // missing one.
  EXPECT_FALSE(row->FieldByName("setvalue").IsNull());
}

}  // namespace
