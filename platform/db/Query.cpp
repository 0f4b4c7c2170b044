/*
 * Runs one SQL statement directly on a connection and loads the first result set it returns into
 * the dataset. Execute closes the dataset, locks the connection, and drains every result with
 * SQLMoreResults. It keeps the first row count reported by a result without columns. Open is
 * Execute plus the demand that rows came back.
 */
#include "platform/db/Query.h"

#include "platform/db/DbTypes.h"
#include "platform/db/Odbc.h"

TQuery::TQuery(std::shared_ptr<TDbConnection> AConnection) : Connection(std::move(AConnection)) {}

TQuery::~TQuery() = default;

void TQuery::SetSQLText(const std::string& Text) { FSQL = Text; }

void TQuery::AddSQL(const std::string& Line) {
  if (!FSQL.empty()) FSQL += "\n";
  FSQL += Line;
}

void TQuery::Execute() {
  Close();
  FRowsAffected = -1;
  if (!Connection) throw EDatabaseError("Connection is not defined");
  // Compares the query's own Engine field with the connection's before any server work is done.
  if (Connection->Engine() != Engine) throw EInvalidCast("Invalid class typecast");
  if (FSQL.empty()) throw EDatabaseError("SQL statement is empty");
  std::shared_ptr<TDbConnection> conn = Connection;  // kept alive for the call
  auto lock = conn->Lock();
  conn->EnsureConnected();
  // Because it is declared after the lock, the statement is freed before the lock is released at
  // scope end.
  TOdbcStatement stmt(*conn);
  std::u16string sql = ToWide(FSQL);
  SQLRETURN rc = SQLExecDirectW(stmt.Handle(), WideArg(sql), static_cast<SQLINTEGER>(sql.size()));
  stmt.Check(rc, "Cannot run the statement");
  bool haveResult = false;
  TOdbcResult result;
  if (rc == SQL_NO_DATA) FRowsAffected = 0;  // a statement that touched no row
  if (rc != SQL_NO_DATA) {
    for (;;) {
      SQLSMALLINT cols = 0;
      stmt.Check(SQLNumResultCols(stmt.Handle(), &cols), "Cannot read the result");
      if (cols > 0) {
        TOdbcResult r = ReadResult(stmt, cols);
        if (!haveResult) {
          result = std::move(r);
          haveResult = true;
        }
      } else if (FRowsAffected < 0) {
        SQLLEN count = -1;
        if (!Failed(SQLRowCount(stmt.Handle(), &count))) FRowsAffected = static_cast<long>(count);
      }
      rc = SQLMoreResults(stmt.Handle());
      if (rc == SQL_NO_DATA) break;
      stmt.Check(rc, "Cannot read the next result");
    }
  }
  if (haveResult) {
    auto rows = std::move(result.Rows);
    LoadResult(MakeFields(result), std::move(rows));
  }
}

void TQuery::Open() {
  Execute();
  if (!Active()) throw EDatabaseError("Query returned no result set");
}
