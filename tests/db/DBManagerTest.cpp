// TDBManager's queries, the liveness test, reconnection and worker threads
// against the test MariaDB.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/DBManagerClass.h"
#include "foundation/MyStoredProc.h"
#include "foundation/UTypeCommon_72.h"
#include "platform/db/DbTypes.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/TestDatabase.h"

namespace {

// Each test connects on its own, through Start or by hand. TearDown frees the manager instance, so
// the next test never finds a connection or an engine name left over from this one.
class DBManagerTest : public ::testing::Test {
protected:
  void TearDown() override { TDBManager::FreeInstance(); }
  // Start stores the database in the fixture before connecting, so it lives as long as the test.
  // It frees any earlier instance so that Connect builds a new one with engine "SQL".
  void Start(std::unique_ptr<TestDatabase> database) {
    db = std::move(database);
    TDBManager::FreeInstance();
    TDBManager::Connect(db->ConnectionString(), "SQL");
  }
  std::unique_ptr<TestDatabase> db;
};

TEST_F(DBManagerTest, QueriesAndTheLivenessTest) {
  Start(TestDatabase::Create());
  EXPECT_EQ(TDBManager::GetInstance()->Engine, "SQL");
  EXPECT_FALSE(IsDatabaseLost());
  db->Exec("INSERT INTO MAIL (IDMAIL, STATUS, CATEGORY) VALUES (42, 1, 'fixed  ')");

  auto query = TDBManager::CreateQuery();
  TDBManager::SetSQL(query.get(), "UPDATE MAIL SET STATUS = 2 WHERE IDMAIL = 42");
  TDBManager::ExecuteQuery(query.get());
  // An UPDATE leaves the query inactive because there is no result set, yet RowsAffected still
  // counts the rows. A WHERE that matches nothing gives 0, not an error.
  EXPECT_FALSE(query->Active());
  EXPECT_EQ(query->RowsAffected(), 1);
  EXPECT_EQ(db->Scalar("SELECT STATUS FROM MAIL WHERE IDMAIL = 42"), "2");
  TDBManager::SetSQL(query.get(), "UPDATE MAIL SET STATUS = 3 WHERE IDMAIL = -7");
  TDBManager::ExecuteQuery(query.get());
  EXPECT_EQ(query->RowsAffected(), 0);

  TDBManager::SetSQL(query.get(), "SELECT IDMAIL, CATEGORY, BODY FROM MAIL");
  TDBManager::ExecuteQuery(query.get());
  ASSERT_TRUE(query->Active());
  EXPECT_EQ(query->RecordCount(), 1);
  // Field lookup ignores case: "idmail" finds IDMAIL. BODY was left out of the INSERT, so it reads
  // as NULL.
  EXPECT_EQ(query->FieldByName("idmail").AsInteger(), 42);
  EXPECT_EQ(query->FieldByName("category").AsString(), "fixed  ");
  EXPECT_TRUE(query->FieldByName("BODY").IsNull());
  TDBManager::CloseQuery(query.get());
  EXPECT_FALSE(query->Active());

  // A driver error carries the server's text.
  TDBManager::SetSQL(query.get(), "SELECT * FROM NO_SUCH_TABLE");
  try {
    TDBManager::ExecuteQuery(query.get());
    ADD_FAILURE() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("NO_SUCH_TABLE' doesn't exist"), std::string::npos) << e.what();
    // No '[' may appear, so the message must be the server's text with no bracketed prefix in
    // front of it.
    EXPECT_EQ(std::string(e.what()).find('['), std::string::npos) << e.what();
  }
  // Something that is no query cannot be given a statement.
  TDataSet plain;
  // SetSQL accepts only a query object; a plain TDataSet is refused with EInvalidCast.
  EXPECT_THROW(TDBManager::SetSQL(&plain, "SELECT 1"), EInvalidCast);

  // A missing liveness table counts as a lost database, every time.
  db->Exec("RENAME TABLE CONFIGURACION TO CONFIGURACION_OLD");
  // Two calls in a row must both report the loss. After the rename is undone, the same connection
  // reports the database as live again, with no reconnect.
  EXPECT_TRUE(IsDatabaseLost());
  EXPECT_TRUE(IsDatabaseLost());
  db->Exec("RENAME TABLE CONFIGURACION_OLD TO CONFIGURACION");
  EXPECT_FALSE(IsDatabaseLost());
}

TEST_F(DBManagerTest, WrongPasswordIsRefusedWithoutShowingIt) {
  db = TestDatabase::Create();
  TDBManager::FreeInstance();
  // The connection string uses the keys User ID, Password, Data Source (host,port) and Initial
  // Catalog; only the password is wrong here.
  const std::string wrong = "User ID=" + db->User() + ";Password=NotThePassword42;Data Source=127.0.0.1," +
                            std::to_string(db->Port()) + ";Initial Catalog=" + db->Database();
  try {
    TDBManager::Connect(wrong, "SQL");
    ADD_FAILURE() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("Access denied"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("NotThePassword42"), std::string::npos) << e.what();
  }
  // A refused Connect leaves the manager reporting the database as lost.
  EXPECT_TRUE(IsDatabaseLost());
}

TEST_F(DBManagerTest, DriverTextsPassUnchangedWithShortAndWordLikePasswords) {
  Start(TestDatabase::Create());
  for (const std::string password : {"e", "Table"}) {
    const std::string user = "u" + password + "_" + db->Database().substr(0, 40);
    db->Exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + password + "'; GRANT ALL ON " +
             db->Database() + ".* TO '" + user + "'@'127.0.0.1'");
    // Calling Connect again without FreeInstance replaces the current connection with one logged
    // in as the new user.
    TDBManager::Connect("User ID=" + user + ";Password=" + password + ";Data Source=127.0.0.1," +
                            std::to_string(db->Port()) + ";Initial Catalog=" + db->Database(),
                        "SQL");
    auto query = TDBManager::CreateQuery();
    TDBManager::SetSQL(query.get(), "SELECT * FROM No_such_table_here");
    EXPECT_EQ(ErrorOf([&] { TDBManager::ExecuteQuery(query.get()); }),
              "Table '" + db->Database() + ".No_such_table_here' doesn't exist")
        << password;
    // The query is destroyed before DROP USER, so no object still holds that user's connection.
    query.reset();
    db->Exec("DROP USER '" + user + "'@'127.0.0.1'");
  }
}

TEST_F(DBManagerTest, KilledServerIsLostAndReconnectWorksOnceItIsBack) {
  Start(TestDatabase::Private());
  EXPECT_FALSE(IsDatabaseLost());
  // weak_ptr watches the first connection without keeping it alive.
  std::weak_ptr<TDbConnection> before = TDBManager::GetInstance()->Connection;
  auto heldOnOld = TDBManager::CreateStoredProc("KVTR_VRT");

  db->Kill();
  EXPECT_TRUE(IsDatabaseLost());
  EXPECT_THROW(heldOnOld->executeProc(), EDatabaseError);
  EXPECT_THROW(TDBManager::Connect(db->ConnectionString(), "SQL"), EDatabaseError);
  EXPECT_TRUE(IsDatabaseLost());

  db->Restart();
  EXPECT_TRUE(IsDatabaseLost());  // nothing reconnects by itself
  TDBManager::Connect(db->ConnectionString(), "SQL");
  EXPECT_FALSE(IsDatabaseLost());
  // The replaced connections: the first lives while an object made on it does.
  EXPECT_FALSE(before.expired());
  // Dropping the last object made on the old connection frees it.
  heldOnOld.reset();
  EXPECT_TRUE(before.expired());
}

}  // namespace
