#pragma once
// What the login of a connection may do, asked without changing any data:
// the engine's own permission queries for the right to run a procedure, and,
// for the right to change a table, the statement itself made to match no row
// inside a transaction that is rolled back (the server must authorise it all
// the same).
//
//   TRightAnswer a = MayExecute(connection, "PRC_BXF_MAIL");
//   if (a.State == TRightAnswer::No) ...  // a.Detail names the right and the object

#include <string>
#include <vector>

#include "platform/db/Connection.h"

struct TRightAnswer {
  enum { Yes, No, Unknown } State = Unknown;
  // No: which right on which object is missing; Unknown: why it could not be
  // told.
  std::string Detail;
};

// The database product behind the connection as its driver names it
// ("MariaDB", "MySQL", "PostgreSQL", "Microsoft SQL Server", "Oracle").
std::string DbmsName(TDbConnection& Connection);

// The right to run the procedure (EXECUTE).
TRightAnswer MayExecute(TDbConnection& Connection, const std::string& Procedure);

// The right to run Statement, an UPDATE whose condition matches no row: run
// with autocommit off and rolled back, whatever happens.
TRightAnswer MayRun(TDbConnection& Connection, const std::string& Statement, const std::string& Right);

// For the MariaDB and MySQL answer: whether the lines of SHOW GRANTS give
// EXECUTE on Procedure in the database Database (global, database-wide, or on
// the procedure itself, directly or through ALL PRIVILEGES).
bool GrantsAllowExecute(const std::vector<std::string>& GrantLines, const std::string& Database,
                        const std::string& Procedure);
