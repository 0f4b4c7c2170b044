#pragma once
// How a stored procedure's call is built from the server's description of it:
// which described parameters take part, the call text, and how each parameter
// is bound (direction, SQL type, size, room for the value that comes back).

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <string>

#include "platform/db/Connection.h"
#include "platform/db/Params.h"

// One parameter as SQLProcedureColumns describes it.
struct TDescribedParam {
  std::string Name;
  TParamType Direction = ptInput;
  SQLSMALLINT SqlType = 0;
  std::string TypeName;
  long Size = 0;  // characters or digits; 0 when the driver gives none
  long Digits = 0;
  long Ordinal = 0;
};

// Oracle's driver leaves REF CURSOR arguments out of the call and returns
// their rows as the procedure's result sets; such a parameter is neither in
// the call nor bound.
bool LeftOutOfCall(const TDescribedParam& Param, TDbEngine Engine);

// Room for an output value whose size the driver does not describe
// (varchar(max), nvarchar(max), PL/SQL parameters): Oracle's PL/SQL limit.
constexpr size_t kUndescribedOutputChars = 32767;
// The largest precision the engines accept for a decimal parameter.
constexpr SQLULEN kMaxDecimalPrecision = 38;

struct TParamBinding {
  SQLSMALLINT IoType = SQL_PARAM_INPUT;
  SQLSMALLINT SqlType = 0;
  SQLULEN ColumnSize = 0;
  SQLSMALLINT Digits = 0;
  // Characters the buffer holds for the value that comes back (0 for inputs).
  size_t OutputChars = 0;
};

// The binding of a parameter (its value sent as text of InputChars
// characters), given the described SQL type and digits. SQL Server keeps the
// described type; Oracle sends the entry's type.
TParamBinding PlanBinding(const TParam& Param, SQLSMALLINT DescribedType, long Digits, TDbEngine Engine,
                          size_t InputChars);

// "{call NAME(?,?)}", or "{? = call NAME(?)}" with a return value.
std::string BuildCallText(const std::string& ProcName, const TParams& Params);
