#pragma once
// ODBC internals shared by the connection and the statement classes.

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/db/Connection.h"
#include "platform/db/DataSet.h"

struct TDbHandles {
  SQLHDBC Dbc = SQL_NULL_HDBC;
  bool Connected = false;
  // The driver is MariaDB's (output values as a result set, see StoredProc.h).
  bool MariaDb = false;
};

// The process-wide ODBC environment (made on first use).
SQLHENV OdbcEnvironment();

std::u16string ToWide(const std::string& Text);
SQLWCHAR* WideArg(std::u16string& Text);

// Raises EDatabaseError with the first diagnostic record of a handle, its
// vendor prefixes removed and the connection's password masked.
[[noreturn]] void RaiseOdbc(SQLSMALLINT HandleType, SQLHANDLE Handle, const TDbConnection* Connection,
                            const std::string& Fallback);
bool Failed(SQLRETURN rc);

// A statement handle freed at scope end.
class TOdbcStatement {
public:
  explicit TOdbcStatement(TDbConnection& Connection);
  ~TOdbcStatement();
  SQLHSTMT Handle() const { return FStmt; }
  void Check(SQLRETURN rc, const char* What);

private:
  TDbConnection& FConnection;
  SQLHSTMT FStmt = SQL_NULL_HSTMT;
};

// One result set read completely.
struct TOdbcResult {
  std::vector<std::string> Names;
  std::vector<TFieldType> Types;
  std::vector<int> Sizes;
  std::vector<std::vector<TVariant>> Rows;
};
// Reads the current result of a statement (columns > 0).
TOdbcResult ReadResult(TOdbcStatement& Stmt, SQLSMALLINT Columns);
// Fields for a dataset built from a result.
std::vector<std::unique_ptr<TField>> MakeFields(const TOdbcResult& Result);

TFieldType FieldTypeOf(SQLSMALLINT SqlType);
bool IsIntegerType(TFieldType Type);
// A value read as text, typed by its field type.
TVariant TypedValue(const std::string& Text, TFieldType Type);
