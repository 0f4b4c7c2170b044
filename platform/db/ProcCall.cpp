/*
 * Turns a described stored-procedure parameter into its ODBC binding and builds the ODBC call
 * escape text. PlanBinding takes the direction from ParamType and the SQL type from the entry's
 * DataType on Oracle (through SqlTypeForField) or from the description elsewhere. It then sizes
 * the room for returned text and the column.
 */
#include "platform/db/ProcCall.h"

#include <algorithm>

#include "platform/db/DbUtil.h"

namespace {

SQLSMALLINT SqlTypeForField(TFieldType t, SQLSMALLINT Described) {
  switch (t) {
    case ftString:
    case ftWideString:
    case ftFixedChar:
      return SQL_WVARCHAR;
    case ftMemo:
    case ftWideMemo:
    case ftOraClob:
      return SQL_WLONGVARCHAR;
    case ftSmallint:
      return SQL_SMALLINT;
    case ftInteger:
      return SQL_INTEGER;
    case ftLargeint:
      return SQL_BIGINT;
    case ftFloat:
      return SQL_DOUBLE;
    default:
      return Described;
  }
}

bool IsOutput(TParamType t) { return t == ptOutput || t == ptInputOutput || t == ptResult; }

}  // namespace

// Matches "REF CURSOR" in the type name in any letter case, and only on Oracle.
bool LeftOutOfCall(const TDescribedParam& Param, TDbEngine Engine) {
  return Engine == TDbEngine::Oracle && UpperCase(Param.TypeName).find("REF CURSOR") != std::string::npos;
}

TParamBinding PlanBinding(const TParam& Param, SQLSMALLINT DescribedType, long Digits, TDbEngine Engine,
                          size_t InputChars) {
  TParamBinding b;
  if (Param.ParamType == ptInputOutput)
    b.IoType = SQL_PARAM_INPUT_OUTPUT;
  else if (Param.ParamType == ptOutput || Param.ParamType == ptResult)
    b.IoType = SQL_PARAM_OUTPUT;
  b.SqlType = Engine == TDbEngine::Oracle ? SqlTypeForField(Param.DataType, DescribedType) : DescribedType;
  if (b.SqlType == 0) b.SqlType = SQL_WVARCHAR;
  if (IsOutput(Param.ParamType)) {
    // Values come back as text: at least room for any number's text form, a
    // value larger than the buffer is reported, never cut.
    const long described = Param.Size;
    // Example: a described size of 10 gives 64 characters, 0 gives 32767, and 2000000 gives
    // 1048576.
    b.OutputChars = described <= 0 ? kUndescribedOutputChars
                                   : static_cast<size_t>(std::clamp<long>(described, 64, 1L << 20));
  }
  switch (b.SqlType) {
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_BIGINT:
    case SQL_TINYINT:
      b.ColumnSize = 0;
      break;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      // Example: a size of 50 with 40 digits gives a column size of 38 and 38 digits.
      b.ColumnSize = Param.Size > 0 ? std::min<SQLULEN>(static_cast<SQLULEN>(Param.Size), kMaxDecimalPrecision)
                                    : kMaxDecimalPrecision;
      Digits = std::clamp<long>(Digits, 0, static_cast<long>(b.ColumnSize));
      break;
    default:
      // For text, 5 input characters and room for 64 give 64, and an input of 0 with no output
      // room gives 1.
      b.ColumnSize = std::max<SQLULEN>(std::max(InputChars, b.OutputChars), 1);
  }
  b.Digits = static_cast<SQLSMALLINT>(Digits);
  return b;
}

std::string BuildCallText(const std::string& ProcName, const TParams& Params) {
  std::string call = "{", args;
  for (int i = 0; i < Params.Count(); ++i) {
    // The return value's marker goes before "call" wherever it stands in the list: return, input,
    // output gives "{? = call P(?,?)}".
    if (Params.Items(i).ParamType == ptResult) {
      call += "? = ";
      continue;
    }
    if (!args.empty()) args += ",";
    args += "?";
  }
  return call + "call " + ProcName + "(" + args + ")}";
}
