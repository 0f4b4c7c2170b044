/*
 * Wraps one ODBC statement handle of a TDbConnection and reads an executed statement's result into
 * memory. ReadResult describes every column and maps its SQL type to a field type, then fetches
 * all rows, reading each cell in chunks as UTF-16 text or raw bytes. MakeFields turns the column
 * lists into TField objects for TDataSet::LoadResult. Failures are raised through RaiseOdbc with
 * the statement's or the connection's diagnostics.
 */
#include "platform/db/Odbc.h"

#include "platform/db/DbTypes.h"
#include "platform/db/DbUtil.h"
#include "platform/text/IntegerText.h"

TOdbcStatement::TOdbcStatement(TDbConnection& Connection) : FConnection(Connection) {
  TDbHandles& h = Connection.Handles();
  if (Failed(SQLAllocHandle(SQL_HANDLE_STMT, h.Dbc, &FStmt))) {
    // Left null so the destructor frees nothing for a handle that was never allocated.
    FStmt = SQL_NULL_HSTMT;
    RaiseOdbc(SQL_HANDLE_DBC, h.Dbc, &Connection, "Cannot allocate a statement");
  }
}

TOdbcStatement::~TOdbcStatement() {
  if (FStmt != SQL_NULL_HSTMT) {
    // Closes any open cursor before the handle is freed.
    SQLFreeStmt(FStmt, SQL_CLOSE);
    SQLFreeHandle(SQL_HANDLE_STMT, FStmt);
  }
}

void TOdbcStatement::Check(SQLRETURN rc, const char* What) {
  if (Failed(rc)) RaiseOdbc(SQL_HANDLE_STMT, FStmt, &FConnection, What);
}

TFieldType FieldTypeOf(SQLSMALLINT SqlType) {
  switch (SqlType) {
    case SQL_CHAR:
    case SQL_WCHAR:
      return ftFixedChar;
    case SQL_VARCHAR:
      return ftString;
    case SQL_WVARCHAR:
      return ftWideString;
    case SQL_LONGVARCHAR:
      return ftMemo;
    case SQL_WLONGVARCHAR:
      return ftWideMemo;
    case SQL_TINYINT:
    case SQL_SMALLINT:
      return ftSmallint;
    case SQL_INTEGER:
      return ftInteger;
    case SQL_BIGINT:
      return ftLargeint;
    case SQL_BIT:
      return ftBoolean;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return ftFloat;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      return ftBCD;
    case SQL_TYPE_DATE:
    case SQL_DATE:
      return ftDate;
    case SQL_TYPE_TIME:
    case SQL_TIME:
      return ftTime;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
      return ftDateTime;
    case SQL_BINARY:
    case SQL_VARBINARY:
      return ftBytes;
    case SQL_LONGVARBINARY:
      return ftBlob;
    case SQL_GUID:
      return ftGuid;
    default:
      // Columns of unlisted SQL types are still read, as text.
      return ftUnknown;
  }
}

bool IsIntegerType(TFieldType Type) {
  return Type == ftSmallint || Type == ftInteger || Type == ftLargeint;
}

TVariant TypedValue(const std::string& Text, TFieldType Type) {
  if (IsIntegerType(Type)) {
    int64_t v = 0;
    // An integer column becomes an integer variant when its text parses; anything else, such as a
    // decimal "12.50", stays text.
    if (TryStandardStrToInt64(Text, v)) return TVariant::FromInteger(v);
  }
  return TVariant::FromString(Text);
}

static bool IsBinary(TFieldType t) { return t == ftBytes || t == ftBlob; }

// Reads one column of the current row as text (UTF-8) or raw bytes.
static TVariant ReadCell(TOdbcStatement& Stmt, SQLUSMALLINT Column, TFieldType Type) {
  std::string bytes;
  const bool binary = IsBinary(Type);
  // A value longer than one buffer is read over several SQLGetData calls, with the chunks appended
  // in order.
  std::vector<char> buffer(8192);
  std::u16string wide;
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(Stmt.Handle(), Column, binary ? SQL_C_BINARY : SQL_C_WCHAR, buffer.data(),
                              static_cast<SQLLEN>(buffer.size()), &ind);
    if (rc == SQL_NO_DATA) break;
    Stmt.Check(rc, "Cannot read a column");
    if (ind == SQL_NULL_DATA) return TVariant();
    size_t got;
    // A text chunk loses one SQLWCHAR to the driver's terminator. For 10000 characters (20000
    // bytes), the calls give 4095, 4095 and 1810 characters, the last with SQL_SUCCESS.
    const size_t room = binary ? buffer.size() : buffer.size() - sizeof(SQLWCHAR);
    if (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > room)
      got = room;
    else
      got = static_cast<size_t>(ind);
    if (binary)
      bytes.append(buffer.data(), got);
    else
      wide.append(reinterpret_cast<const char16_t*>(buffer.data()), got / sizeof(char16_t));
    if (rc == SQL_SUCCESS) break;  // SQL_SUCCESS_WITH_INFO: truncated, more to come
  }
  // Binary data is kept as a text variant holding the raw bytes.
  if (binary) return TVariant::FromString(bytes);
  return TypedValue(Utf16ToUtf8(wide), Type);
}

TOdbcResult ReadResult(TOdbcStatement& Stmt, SQLSMALLINT Columns) {
  TOdbcResult r;
  for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(Columns); ++c) {
    SQLWCHAR name[256] = {0};
    SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    Stmt.Check(SQLDescribeColW(Stmt.Handle(), c, name, 255, &nameLen, &type, &size, &digits, &nullable),
               "Cannot describe a column");
    // nameLen can report the full length even when the name was cut to fit the buffer, so it is
    // clamped.
    if (nameLen > 255) nameLen = 255;
    r.Names.push_back(Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(name), static_cast<size_t>(nameLen))));
    r.Types.push_back(FieldTypeOf(type));
    // Column sizes beyond int are clamped to 0x7fffffff.
    r.Sizes.push_back(size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size));
  }
  for (;;) {
    SQLRETURN rc = SQLFetch(Stmt.Handle());
    if (rc == SQL_NO_DATA) break;
    Stmt.Check(rc, "Cannot fetch a row");
    std::vector<TVariant> row;
    row.reserve(static_cast<size_t>(Columns));
    // Cells are read in ascending column order, as SQLGetData requires without driver extensions.
    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(Columns); ++c)
      row.push_back(ReadCell(Stmt, c, r.Types[c - 1]));
    r.Rows.push_back(std::move(row));
  }
  return r;
}

std::vector<std::unique_ptr<TField>> MakeFields(const TOdbcResult& Result) {
  std::vector<std::unique_ptr<TField>> fields;
  for (size_t i = 0; i < Result.Names.size(); ++i)
    fields.push_back(std::make_unique<TField>(nullptr, static_cast<int>(i), Result.Names[i], Result.Types[i], Result.Sizes[i]));
  return fields;
}
