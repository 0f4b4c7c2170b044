/*
 * Answers whether the login of a database connection holds a right, by asking the server.
 * MayExecute chooses its question from the DBMS name the driver reports. For MySQL or MariaDB it
 * reads SHOW GRANTS and the current database, and GrantsAllowExecute decides from the grant lines.
 * SQL Server, PostgreSQL and Oracle each get one query whose first column is compared with "1".
 * Any other server keeps the answer's initial state, with a detail saying it cannot ask. MayRun
 * executes a statement with autocommit off and then rolls back, so the statement running without
 * error means Yes. Column, Like and ReadName are helpers for these steps.
 */
#include "foundation/DatabaseRights.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <vector>

#include "platform/db/Odbc.h"
#include "platform/db/Query.h"

namespace {

std::string Upper(std::string s) {
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A name fixed in the code, as an SQL string literal.
std::string Literal(const std::string& name) {
  std::string out = "'";
  // Quotes are doubled, so O'Neil becomes 'O''Neil'.
  for (char c : name) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Rows of a query, first column as text (NULL as "\x01NULL").
std::vector<std::string> Column(TDbConnection& connection, const std::string& sql) {
  // The query shares ownership of the connection through shared_from_this, so the connection must
  // already be held by a shared_ptr.
  TQuery query(connection.shared_from_this());
  query.Engine = connection.Engine();
  query.SetSQLText(sql);
  query.Open();
  std::vector<std::string> rows;
  for (query.First(); !query.Eof(); query.Next())
    rows.push_back(query.Fields(0).IsNull() ? std::string("\x01NULL") : query.Fields(0).AsString());
  query.Close();
  return rows;
}

// SQL LIKE as MySQL stores database patterns: % any run, _ one character,
// backslash quoting the next one.
bool Like(const std::string& pattern, size_t p, const std::string& text, size_t t) {
  while (p < pattern.size()) {
    const char c = pattern[p];
    if (c == '%') {
      // A % tries every split of the remaining text, from none of it to all of it, recursing on
      // the rest of the pattern.
      for (size_t k = t; k <= text.size(); ++k)
        if (Like(pattern, p + 1, text, k)) return true;
      return false;
    }
    // Text is used up while a character other than % is left in the pattern, so there is no match.
    if (t >= text.size()) return false;
    // A backslash compares the next pattern character literally: "shop\_%" matches "shop_eu" but
    // not "shopXeu". A trailing backslash is compared as itself.
    if (c == '\\' && p + 1 < pattern.size()) {
      if (pattern[p + 1] != text[t]) return false;
      p += 2;
    } else {
      if (c != '_' && c != text[t]) return false;
      ++p;
    }
    ++t;
  }
  // Matches only when the pattern and the text end together.
  return t == text.size();
}

// One name of a grant's object: `quoted` (`` for `) or *. Moves pos past it.
bool ReadName(const std::string& line, size_t& pos, std::string& name) {
  name.clear();
  if (pos < line.size() && line[pos] == '*') {
    name = "*";
    ++pos;
    return true;
  }
  if (pos >= line.size() || line[pos] != '`') return false;
  for (++pos; pos < line.size(); ++pos) {
    if (line[pos] == '`') {
      // Inside backticks a doubled backtick stands for one, so `a``b` reads as a`b.
      if (pos + 1 < line.size() && line[pos + 1] == '`') {
        name += '`';
        ++pos;
      } else {
        ++pos;
        return true;
      }
    } else {
      name += line[pos];
    }
  }
  // An unclosed backtick fails the read.
  return false;
}

}  // namespace

bool GrantsAllowExecute(const std::vector<std::string>& GrantLines, const std::string& Database,
                        const std::string& Procedure) {
  for (const std::string& line : GrantLines) {
    // compare with a count is safe on lines shorter than six characters; they simply do not match.
    if (line.compare(0, 6, "GRANT ") != 0) continue;
    // The privilege list ends at " ON " outside parentheses and quotes.
    size_t on = std::string::npos;
    int depth = 0;
    bool quoted = false;
    // In "GRANT SELECT (`a`), EXECUTE ON PROCEDURE `shop`.`p1` TO ...", parentheses and backticks
    // are skipped, so the first " ON " found is the one after EXECUTE.
    for (size_t i = 6; i + 4 <= line.size() && on == std::string::npos; ++i) {
      const char c = line[i];
      if (c == '`') quoted = !quoted;
      else if (!quoted && c == '(') ++depth;
      else if (!quoted && c == ')') --depth;
      else if (!quoted && depth == 0 && line.compare(i, 4, " ON ") == 0) on = i;
    }
    if (on == std::string::npos) continue;  // a role granted
    bool execute = false;
    std::string privilege;
    depth = 0;
    for (size_t i = 6; i <= on; ++i) {
      // A comma stands in at the position of " ON " so that the last privilege is flushed too. In
      // the example, the entries are "SELECT (`a`)", cut at "(" to "SELECT", and " EXECUTE",
      // trimmed to "EXECUTE".
      const char c = i < on ? line[i] : ',';
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (c == ',' && depth == 0) {
        const std::string p = Upper(privilege.substr(0, privilege.find('(')));
        const size_t a = p.find_first_not_of(' '), b = p.find_last_not_of(' ');
        const std::string word = a == std::string::npos ? "" : p.substr(a, b - a + 1);
        // ALL and ALL PRIVILEGES include EXECUTE.
        execute = execute || word == "EXECUTE" || word == "ALL PRIVILEGES" || word == "ALL";
        privilege.clear();
      } else {
        privilege += c;
      }
    }
    if (!execute) continue;
    size_t pos = on + 4;
    std::string kind;
    while (pos < line.size() && std::isalpha(static_cast<unsigned char>(line[pos]))) kind += line[pos++];
    if (!kind.empty()) {
      if (Upper(kind) != "PROCEDURE") continue;  // FUNCTION, PACKAGE
      ++pos;
    }
    std::string db, object;
    // Only objects of the form `db`.`object` or with * for either name are read; anything else
    // skips the line.
    if (!ReadName(line, pos, db) || pos >= line.size() || line[pos] != '.' || !ReadName(line, ++pos, object))
      continue;
    // *.* grants the right on every procedure.
    if (db == "*" && object == "*") return true;
    // A db.* grant counts when its database name, read as a LIKE pattern, matches the current
    // database (case counts).
    if (object == "*" && Like(db, 0, Database, 0)) return true;
    // A named object counts only under PROCEDURE, with an exact database name and the procedure
    // name compared without case.
    if (!kind.empty() && db == Database && Upper(object) == Upper(Procedure)) return true;
  }
  return false;
}

std::string DbmsName(TDbConnection& Connection) {
  // The lock is held for the whole call, so no other user of the connection touches the handle in
  // between.
  auto lock = Connection.Lock();
  Connection.EnsureConnected();
  SQLCHAR name[256] = {0};
  SQLSMALLINT length = 0;
  // On failure the name is empty, which MayExecute reports as "cannot ask this database for the
  // right".
  if (!SQL_SUCCEEDED(SQLGetInfoA(Connection.Handles().Dbc, SQL_DBMS_NAME, name, sizeof name, &length))) return "";
  return reinterpret_cast<const char*>(name);
}

TRightAnswer MayExecute(TDbConnection& Connection, const std::string& Procedure) {
  TRightAnswer answer;
  const std::string missing = "the login may not run it: no EXECUTE right on procedure " + Procedure;
  try {
    // Upper-casing makes the DBMS name match without regard to case.
    const std::string dbms = Upper(DbmsName(Connection));
    std::string yes;  // the answer of a permission query that means yes
    std::vector<std::string> rows;
    if (dbms.find("MARIADB") != std::string::npos || dbms.find("MYSQL") != std::string::npos) {
      const std::vector<std::string> db = Column(Connection, "SELECT DATABASE()");
      const std::vector<std::string> grants = Column(Connection, "SHOW GRANTS");
      // No when the current-database query returns no row, or when no grant line allows the
      // procedure.
      answer.State = !db.empty() && GrantsAllowExecute(grants, db[0], Procedure) ? TRightAnswer::Yes : TRightAnswer::No;
      if (answer.State == TRightAnswer::No) answer.Detail = missing;
      return answer;
    }
    if (dbms.find("SQL SERVER") != std::string::npos) {
      // HAS_PERMS_BY_NAME answers 1 or 0, or NULL when the object cannot be found; the NULL case
      // goes to the "no such procedure" branch below.
      rows = Column(Connection, "SELECT HAS_PERMS_BY_NAME(" + Literal(Procedure) + ", 'OBJECT', 'EXECUTE')");
      yes = "1";
    } else if (dbms.find("POSTGRES") != std::string::npos) {
      // HAVING count(*) > 0 yields no row when no visible function has the name, which is reported
      // below as missing.
      rows = Column(Connection,
                    "SELECT CASE WHEN bool_or(has_function_privilege(p.oid, 'EXECUTE')) THEN 1 ELSE 0 END "
                    "FROM pg_proc p WHERE lower(p.proname) = lower(" + Literal(Procedure) +
                        ") AND pg_function_is_visible(p.oid) HAVING count(*) > 0");
      yes = "1";
    } else if (dbms.find("ORACLE") != std::string::npos) {
      // A procedure shows in ALL_PROCEDURES to its owner and to those who
      // may run it.
      rows = Column(Connection, "SELECT COUNT(*) FROM ALL_PROCEDURES WHERE OBJECT_NAME = UPPER(" +
                                    Literal(Procedure) + ") AND OBJECT_TYPE = 'PROCEDURE'");
      // A count of zero becomes no rows, reported as missing or not visible; any other result is
      // turned into "1".
      if (!rows.empty() && rows[0] == "0") rows.clear();
      else rows = {"1"};
      yes = "1";
    } else {
      answer.Detail = "cannot ask " + (dbms.empty() ? std::string("this database") : dbms) + " for the right";
      return answer;
    }
    if (rows.empty() || rows[0] == "\x01NULL") {
      // Not there, or not visible to the login: which one, the server does
      // not say to a login without rights on it.
      answer.State = TRightAnswer::No;
      answer.Detail = missing + " (or there is no such procedure)";
    } else {
      answer.State = rows[0] == yes ? TRightAnswer::Yes : TRightAnswer::No;
      if (answer.State == TRightAnswer::No) answer.Detail = missing;
    }
  } catch (const std::exception& e) {
    // Any failure while asking gives Unknown, with the server's text appended to the detail.
    answer.State = TRightAnswer::Unknown;
    answer.Detail = std::string("cannot ask the server for the EXECUTE right on procedure ") + Procedure + ": " +
                    e.what();
  }
  return answer;
}

TRightAnswer MayRun(TDbConnection& Connection, const std::string& Statement, const std::string& Right) {
  TRightAnswer answer;
  // The lock covers connecting, the trial statement and the rollback, so no other statement on
  // this connection can fall inside the transaction.
  auto lock = Connection.Lock();
  try {
    Connection.EnsureConnected();
  } catch (const std::exception& e) {
    // A connection failure leaves the answer's state as constructed, with the error as the detail.
    answer.Detail = e.what();
    return answer;
  }
  SQLHDBC dbc = Connection.Handles().Dbc;
  // With autocommit off, the statement's effects remain open to the rollback below.
  if (!SQL_SUCCEEDED(SQLSetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0))) {
    answer.Detail = "cannot open a transaction to try " + Right + " without changing data";
    return answer;
  }
  try {
    TQuery query(Connection.shared_from_this());
    query.Engine = Connection.Engine();
    query.SetSQLText(Statement);
    query.Execute();
    answer.State = TRightAnswer::Yes;
  } catch (const std::exception& e) {
    answer.State = TRightAnswer::No;
    answer.Detail = "the login may not " + Right + ": " + e.what();
  }
  // The rollback and the return to autocommit run whether the statement succeeded or failed.
  SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
  SQLSetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  return answer;
}
