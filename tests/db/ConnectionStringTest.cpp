// The connection-string rules of TDBManager::Connect, checked without a server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/DBManagerClass.h"
#include "foundation/UTypeCommon_72.h"
#include "platform/db/DbTypes.h"

namespace {

struct SqlCase {
  const char* Text;
  const char* User;
  const char* Password;
  const char* Server;
  const char* Database;
};

TEST(ConnectionString, SqlServerSplitAndSecondWordRules) {
  const SqlCase cases[] = {
      {"User ID=sa;Password=secret;Data Source=dbhost;Initial Catalog=SUITE", "sa", "secret", "dbhost", "SUITE"},
      // A backslash is an ordinary character: the instance name stays.
      {"Data Source=HOST\\SQLEXPRESS;Initial Catalog=db", "", "", "HOST\\SQLEXPRESS", "db"},
      // Doubled and trailing separators give no empty entries.
      {";;User ID=u;;Password=p;;;Data Source=s;Initial Catalog=d;", "u", "p", "s", "d"},
      // A key in two entries: the later wins.
      {"User ID=first;User ID=second", "second", "", "", ""},
      // A blank after "=" belongs to the value; blanks before it to the key.
      {"User ID= sa;Password = pw", " sa", " pw", "", ""},
      // "=" inside a value cuts it...
      {"Password=ab=cd", "", "ab", "", ""},
      // ...unless the value is quoted with "*", which stays part of it.
      {"Password=*ab=cd*;User ID=*x*", "*x*", "*ab=cd*", "", ""},
      // An entry without a second word leaves the earlier value.
      {"Password=keep;Password=;Password==", "", "keep", "", ""},
      // Entries with none of the keys change nothing; the search is case-sensitive.
      {"Provider=SQLOLEDB;user id=nobody;Persist Security Info=False;User ID=u", "u", "", "", ""},
      // Leading "=" before the key are skipped.
      {"==User ID=u", "u", "", "", ""},
      // One entry can set several values (its second word for each).
      {"User ID Password=both", "both", "both", "", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    std::vector<std::string> list;
    TDBManager::SplitByRegExpr("[^\\;]*", c.Text, list);
    for (const auto& e : list) EXPECT_FALSE(e.empty());
    std::string user = "x", password = "x", server = "x", database = "x";
    TDBManager::ParseSqlServerParts(list, user, password, server, database);
    EXPECT_EQ(user, c.User);
    EXPECT_EQ(password, c.Password);
    EXPECT_EQ(server, c.Server);
    EXPECT_EQ(database, c.Database);
  }
}

TEST(ConnectionString, SplitPatterns) {
  std::vector<std::string> list;
  TDBManager::SplitByRegExpr("[^\\;]*", ";a;;b\\c;", list);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b\\c"}));
  list.clear();
  TDBManager::SplitByRegExpr("[^/@]*", "//u/p@@s@x/", list);
  EXPECT_EQ(list, (std::vector<std::string>{"u", "p", "s", "x"}));
  const struct {
    const char* Server;
    size_t Matches;
  } colons[] = {{"h:1521:ORCL", 1}, {"h:1521/svc", 0}, {"h:1521", 0}, {"tns", 0}, {"::", 1}, {"a:b:c:d", 1}};
  for (const auto& c : colons) {
    list.clear();
    TDBManager::SplitByRegExpr("[^:]*:[^:]*:[^:]*", c.Server, list);
    EXPECT_EQ(list.size(), c.Matches) << c.Server;
  }
}

TEST(ConnectionString, SqlServerAttributes) {
  setenv("QUORIN_ODBC_SQLSERVER_DRIVER", "MariaDB Unicode", 1);
  TDbEngine engine;
  TOdbcAttributes a;
  bool direct = true;
  ASSERT_TRUE(TDBManager::DescribeConnection(
      "User ID=sa;Password=pw;Data Source=127.0.0.1,3307;Initial Catalog=SUITE", "SQL", engine, a, direct));
  EXPECT_EQ(engine, TDbEngine::SqlServer);
  EXPECT_FALSE(direct);
  EXPECT_EQ(a.ToConnectionString(), "DRIVER=MariaDB Unicode;SERVER=127.0.0.1;PORT=3307;DATABASE=SUITE;UID=sa;PWD=pw");
  EXPECT_EQ(a.ToMaskedString(), "DRIVER=MariaDB Unicode;SERVER=127.0.0.1;PORT=3307;DATABASE=SUITE;UID=sa;PWD=***");

  ASSERT_TRUE(TDBManager::DescribeConnection("Data Source=HOST\\INST;Password= a}b", "SQL", engine, a, direct));
  EXPECT_EQ(a.Get("SERVER"), "HOST\\INST");
  EXPECT_EQ(a.Get("PORT"), "");
  // A value that could end the attribute or add one is braced.
  EXPECT_NE(a.ToConnectionString().find("PWD={ a}}b}"), std::string::npos);
  unsetenv("QUORIN_ODBC_SQLSERVER_DRIVER");
  ASSERT_TRUE(TDBManager::DescribeConnection("Data Source=h", "SQL", engine, a, direct));
  EXPECT_EQ(a.Get("DRIVER"), "FreeTDS");
}

TEST(ConnectionString, OracleParts) {
  setenv("QUORIN_ODBC_ORACLE_DRIVER", "OraDrv", 1);
  TDbEngine engine;
  TOdbcAttributes a;
  bool direct = false;
  ASSERT_TRUE(TDBManager::DescribeConnection("scott/tiger@db.example:1521:ORCL", "ORACLE", engine, a, direct));
  EXPECT_EQ(engine, TDbEngine::Oracle);
  EXPECT_TRUE(direct);
  EXPECT_EQ(a.Get("DRIVER"), "OraDrv");
  EXPECT_EQ(a.Get("UID"), "scott");
  EXPECT_EQ(a.Get("PWD"), "tiger");
  EXPECT_EQ(a.Get("DBQ"), "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=db.example)(PORT=1521))(CONNECT_DATA=(SID=ORCL)))");

  // host:port/service has one ":" (and loses the service to the split): client mode.
  ASSERT_TRUE(TDBManager::DescribeConnection("scott/tiger@h:1521/svc", "ORACLE", engine, a, direct));
  EXPECT_FALSE(direct);
  EXPECT_EQ(a.Get("DBQ"), "h:1521");
  ASSERT_TRUE(TDBManager::DescribeConnection("scott/tiger@TNSNAME", "ORACLE", engine, a, direct));
  EXPECT_FALSE(direct);
  EXPECT_EQ(a.Get("DBQ"), "TNSNAME");
  // A password with ";" cannot add attributes.
  ASSERT_TRUE(TDBManager::DescribeConnection("u/p;DBQ=evil@srv", "ORACLE", engine, a, direct));
  EXPECT_EQ(a.ToMaskedString().find("evil"), std::string::npos);
  EXPECT_NE(a.ToConnectionString().find("PWD={p;DBQ=evil}"), std::string::npos);

  const struct {
    const char* Text;
    const char* Error;
  } shortOnes[] = {{"scott/tiger", "List index out of bounds (2)"},
                   {"scott@orcl", "List index out of bounds (2)"},
                   {"scott", "List index out of bounds (1)"},
                   {"", "List index out of bounds (0)"},
                   {"/@//@", "List index out of bounds (0)"}};
  for (const auto& c : shortOnes) {
    try {
      TDBManager::DescribeConnection(c.Text, "ORACLE", engine, a, direct);
      ADD_FAILURE() << c.Text << " did not raise";
    } catch (const EStringListError& e) {
      EXPECT_STREQ(e.what(), c.Error) << c.Text;
    }
  }
  unsetenv("QUORIN_ODBC_ORACLE_DRIVER");
}

TEST(ConnectionString, ConnectWithOtherEnginesMakesNoConnection) {
  TDBManager::FreeInstance();
  for (const char* engine : {"sql", "oracle", "", "MSSQL"}) {
    TDBManager::Connect("User ID=sa;Password=pw;Data Source=127.0.0.1,1;Initial Catalog=x", engine);
    EXPECT_EQ(TDBManager::GetInstance()->Engine, engine);
    EXPECT_EQ(TDBManager::GetInstance()->Connection, nullptr) << engine;
  }
  // Queries are then Oracle queries on no connection, and fail when they run.
  auto q = TDBManager::CreateQuery();
  EXPECT_EQ(q->Engine, TDbEngine::Oracle);
  TDBManager::SetSQL(q.get(), "SELECT 1");
  EXPECT_THROW(TDBManager::ExecuteQuery(q.get()), EDatabaseError);
  EXPECT_TRUE(IsDatabaseLost());

  // A short Oracle string raises before any connection object is made.
  try {
    TDBManager::Connect("scott/tiger", "ORACLE");
    ADD_FAILURE() << "no exception";
  } catch (const EStringListError& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (2)");
  }
  EXPECT_EQ(TDBManager::GetInstance()->Engine, "ORACLE");
  EXPECT_EQ(TDBManager::GetInstance()->Connection, nullptr);
  TDBManager::FreeInstance();
}

TEST(ConnectionString, RefusedConnectionLeavesTheNewConnectionInPlaceAndHidesThePassword) {
  setenv("QUORIN_ODBC_SQLSERVER_DRIVER", "MariaDB Unicode", 1);
  TDBManager::FreeInstance();
  // Port 1 on loopback: nothing listens there.
  try {
    TDBManager::Connect("User ID=u;Password=Sup3rSecret;Data Source=127.0.0.1,1;Initial Catalog=x", "SQL");
    ADD_FAILURE() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()).find("Sup3rSecret"), std::string::npos);
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  ASSERT_NE(TDBManager::GetInstance()->Connection, nullptr);
  EXPECT_FALSE(TDBManager::GetInstance()->Connection->Connected());
  EXPECT_TRUE(IsDatabaseLost());
  // A failure in the Oracle split leaves the previous connection in place.
  const std::shared_ptr<TDbConnection> previous = TDBManager::GetInstance()->Connection;
  EXPECT_THROW(TDBManager::Connect("scott@orcl", "ORACLE"), EStringListError);
  EXPECT_EQ(TDBManager::GetInstance()->Connection, previous);
  TDBManager::FreeInstance();
}

TEST(ConnectionString, DriverTextsKeepEveryCharacterButThePasswordValue) {
  // Short and word-like passwords: only the value of PWD= or Password= (the
  // connection string a driver may echo) is hidden; the rest stays as written.
  const struct {
    const char* Password;
    const char* Text;
    const char* Shown;
  } cases[] = {
      {"e", "Table 'x' doesn't exist", "Table 'x' doesn't exist"},
      {"Table", "Table 'x.Table' doesn't exist", "Table 'x.Table' doesn't exist"},
      {"e", "Bad string DRIVER=d;UID=sa;PWD=e;DBQ=x", "Bad string DRIVER=d;UID=sa;PWD=***;DBQ=x"},
      {"Table", "pwd=Table and PASSWORD=Table, Table stays", "pwd=*** and PASSWORD=***, Table stays"},
      {"a;b", "DRIVER=d;PWD={a;b};DBQ=x", "DRIVER=d;PWD=***;DBQ=x"},
      {"e", "PWD=", "PWD="},
  };
  for (const auto& c : cases) {
    TOdbcAttributes a;
    a.Set("DRIVER", "d");
    a.Set("PWD", c.Password);
    TDbConnection connection(TDbEngine::SqlServer, a);
    EXPECT_EQ(connection.Mask(c.Text), c.Shown) << c.Password << " in " << c.Text;
  }
}

TEST(StatementKind, Letters) {
  const struct {
    TStatementKind Kind;
    const char* Letter;
  } cases[] = {{skSelect, "S"}, {skInsert, "I"}, {skUpdate, "U"}, {skDelete, "D"}};
  for (const auto& c : cases) {
    std::string letter = "?";
    StatementKindLetter(c.Kind, letter);
    EXPECT_EQ(letter, c.Letter);
  }
  std::string letter = "keep";
  StatementKindLetter(static_cast<TStatementKind>(7), letter);
  EXPECT_EQ(letter, "keep");
}

}  // namespace
