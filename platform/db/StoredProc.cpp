/*
 * Describes a stored procedure through the ODBC catalog, builds its call, binds its parameters as
 * UTF-16 text, runs it, and brings the outputs and the first result set back. Prepare reads
 * SQLProcedureColumns once into SetDescription, which fills FParams and keeps FSqlTypes and
 * FDigits index-aligned beside it. Bindings plans each parameter from those three lists and the
 * current values. Run binds one buffer and indicator per parameter, executes, and drains every
 * result, setting MariaDB's output-values row apart from the data. It then copies output values
 * into Params from that row or from the bound buffers.
 */
#include "platform/db/StoredProc.h"

#include <algorithm>

#include "platform/db/DbTypes.h"
#include "platform/db/DbUtil.h"
#include "platform/db/Odbc.h"
#include "platform/db/ProcCall.h"
#include "platform/text/IntegerText.h"

namespace {

// Letters, digits, "_", "$", "#" and "." only: the name goes into the call text.
bool ValidProcName(const std::string& Name) {
  // Checked character by character: an empty name fails, while "dbo.GetUser" and "pkg.proc$1"
  // pass.
  if (Name.empty()) return false;
  for (char c : Name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '$' || c == '#' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A described name as the server gives it, without a ";n" group suffix.
std::string PlainProcName(const std::string& Name) {
  const size_t semi = Name.find(';');
  return semi == std::string::npos ? Name : Name.substr(0, semi);
}

std::string ReadText(TOdbcStatement& Stmt, SQLUSMALLINT Column, bool& IsNull) {
  // A value longer than the 1023 characters that fit, or of unknown length, is kept as its first
  // 1023 characters. The indicator is in bytes, so 20 bytes give 10 characters.
  SQLWCHAR buffer[1024] = {0};
  SQLLEN ind = 0;
  SQLRETURN rc = SQLGetData(Stmt.Handle(), Column, SQL_C_WCHAR, buffer, sizeof buffer, &ind);
  Stmt.Check(rc, "Cannot read the procedure's description");
  IsNull = ind == SQL_NULL_DATA;
  if (IsNull) return std::string();
  size_t chars = (ind == SQL_NO_TOTAL || ind > static_cast<SQLLEN>(sizeof buffer - sizeof(SQLWCHAR)))
                     ? (sizeof buffer / sizeof(SQLWCHAR)) - 1
                     : static_cast<size_t>(ind) / sizeof(SQLWCHAR);
  return Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(buffer), chars));
}

long ReadLong(TOdbcStatement& Stmt, SQLUSMALLINT Column) {
  bool isNull = false;
  std::string t = ReadText(Stmt, Column, isNull);
  if (isNull || t.empty()) return 0;
  int64_t v = 0;
  return TryStandardStrToInt64(t, v) ? static_cast<long>(v) : 0;
}

}  // namespace

TStoredProc::TStoredProc(std::shared_ptr<TDbConnection> AConnection) : Connection(std::move(AConnection)) {}

TStoredProc::~TStoredProc() = default;

void TStoredProc::UnPrepare() {
  // FDescribed stays set, so the next Prepare skips the catalog and only rebuilds the call text
  // from the current Params.
  FPrepared = false;
  FCallText.clear();
}

void TStoredProc::Prepare() {
  if (FPrepared) return;
  if (StoredProcName.empty()) throw EDatabaseError("StoredProcName must be defined");
  if (!ValidProcName(StoredProcName))
    throw EDatabaseError("Invalid stored procedure name '" + StoredProcName + "'");
  if (!FDescribed) {
    if (!Connection) throw EDatabaseError("Connection is not defined");
    std::shared_ptr<TDbConnection> conn = Connection;
    auto lock = conn->Lock();
    conn->EnsureConnected();
    std::string schema, name = StoredProcName;
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
      schema = name.substr(0, dot);
      name = name.substr(dot + 1);
    }
    std::vector<TDescribedParam> described;
    {
      TOdbcStatement stmt(*conn);
      std::u16string wname = ToWide(name), wschema = ToWide(schema);
      // MariaDB's driver fails with a schema; others take the owner.
      const bool useSchema = !schema.empty() && !conn->Handles().MariaDb;
      // No catalog and no column pattern are passed, so every column of every procedure matching
      // the name comes back.
      stmt.Check(SQLProcedureColumnsW(stmt.Handle(), nullptr, 0, useSchema ? WideArg(wschema) : nullptr,
                                      useSchema ? static_cast<SQLSMALLINT>(wschema.size()) : 0, WideArg(wname),
                                      static_cast<SQLSMALLINT>(wname.size()), nullptr, 0),
                 "Cannot describe the procedure");
      for (;;) {
        SQLRETURN rc = SQLFetch(stmt.Handle());
        if (rc == SQL_NO_DATA) break;
        stmt.Check(rc, "Cannot describe the procedure");
        bool isNull = false;
        // Catalog columns by position: 3 PROCEDURE_NAME, 4 COLUMN_NAME,
        // 5 COLUMN_TYPE, 6 DATA_TYPE, 7 TYPE_NAME, 8 COLUMN_SIZE,
        // 10 DECIMAL_DIGITS, 18 ORDINAL_POSITION.
        const std::string procName = PlainProcName(ReadText(stmt, 3, isNull));
        TDescribedParam d;
        d.Name = ReadText(stmt, 4, isNull);
        // All columns are read before the name filter below, in ascending order, as SQLGetData
        // generally requires.
        const long columnType = ReadLong(stmt, 5);
        d.SqlType = static_cast<SQLSMALLINT>(ReadLong(stmt, 6));
        d.TypeName = ReadText(stmt, 7, isNull);
        d.Size = ReadLong(stmt, 8);
        d.Digits = ReadLong(stmt, 10);
        d.Ordinal = ReadLong(stmt, 18);
        if (!SameText(procName, name)) continue;  // "_" in the pattern matches any character
        switch (columnType) {
          case SQL_PARAM_INPUT:
            d.Direction = ptInput;
            break;
          case SQL_PARAM_INPUT_OUTPUT:
            d.Direction = ptInputOutput;
            break;
          case SQL_PARAM_OUTPUT:
            d.Direction = ptOutput;
            break;
          case SQL_RETURN_VALUE:
            d.Direction = ptResult;
            break;
          default:
            continue;  // result-set columns
        }
        described.push_back(d);
      }
    }
    if (described.empty()) {
      // No parameters, or no such procedure: the catalog tells them apart.
      TOdbcStatement stmt(*conn);
      std::u16string wname = ToWide(name), wschema = ToWide(schema);
      const bool useSchema = !schema.empty() && !conn->Handles().MariaDb;
      stmt.Check(SQLProceduresW(stmt.Handle(), nullptr, 0, useSchema ? WideArg(wschema) : nullptr,
                                useSchema ? static_cast<SQLSMALLINT>(wschema.size()) : 0, WideArg(wname),
                                static_cast<SQLSMALLINT>(wname.size())),
                 "Cannot look up the procedure");
      bool found = false;
      for (;;) {
        SQLRETURN rc = SQLFetch(stmt.Handle());
        if (rc == SQL_NO_DATA) break;
        stmt.Check(rc, "Cannot look up the procedure");
        bool isNull = false;
        if (SameText(PlainProcName(ReadText(stmt, 3, isNull)), name)) found = true;
      }
      if (!found) throw EDatabaseError("Could not find stored procedure '" + StoredProcName + "'.");
    }
    // A procedure that is found but has no parameters still reaches SetDescription, with an empty
    // list, giving a call such as "{call P()}".
    SetDescription(std::move(described), conn->Engine());
  }
  // Built on every Prepare, including one after UnPrepare, from the names and directions now in
  // Params.
  FCallText = BuildCallText(StoredProcName, FParams);
  FPrepared = true;
}

void TStoredProc::SetDescription(std::vector<TDescribedParam> Described, TDbEngine Engine) {
  // A stable sort keeps the catalog's order on equal ordinals. ODBC reports a return value at
  // ordinal 0, so it lands first and BuildCallText sees it before the arguments.
  std::stable_sort(Described.begin(), Described.end(),
                   [](const TDescribedParam& a, const TDescribedParam& b) { return a.Ordinal < b.Ordinal; });
  // FParams, FSqlTypes and FDigits are rebuilt together and stay aligned by index, which Bindings
  // relies on.
  FParams.Clear();
  FSqlTypes.clear();
  FDigits.clear();
  for (const auto& d : Described) {
    // A left-out parameter is added to none of the three lists, so positions still match the
    // call's markers.
    if (LeftOutOfCall(d, Engine)) continue;
    std::string pname = d.Name;
    if (!pname.empty() && pname[0] == '@') pname.erase(0, 1);
    TFieldType ft = FieldTypeOf(d.SqlType);
    if (Engine == TDbEngine::Oracle && (SameText(d.TypeName, "CLOB") || SameText(d.TypeName, "NCLOB")))
      ft = ftOraClob;
    TParam& p = FParams.CreateParam(ft, pname, d.Direction);
    p.Size = static_cast<int>(d.Size > 0x7fffffff ? 0x7fffffff : d.Size);
    FSqlTypes.push_back(d.SqlType);
    FDigits.push_back(d.Digits);
  }
  FEngine = Engine;
  FDescribed = true;
}

size_t TStoredProc::InputChars(const TParam& P) {
  // Counts UTF-16 units, so "é" counts 1 and a character outside the basic plane counts 2. Outputs
  // and nulls count 0, and ptUnknown counts as input.
  const bool isIn = P.ParamType == ptInput || P.ParamType == ptInputOutput || P.ParamType == ptUnknown;
  return isIn && !P.IsNull() ? ToWide(P.AsString()).size() : 0;
}

std::vector<TParamBinding> TStoredProc::Bindings() const {
  std::vector<TParamBinding> plan;
  for (int i = 0; i < FParams.Count(); ++i) {
    const TParam& p = FParams.Items(i);
    const size_t k = static_cast<size_t>(i);
    plan.push_back(PlanBinding(p, FSqlTypes[k], FDigits[k], FEngine, InputChars(p)));
  }
  return plan;
}

void TStoredProc::ExecProc() { Run(false); }

void TStoredProc::Open() { Run(true); }

void TStoredProc::Run(bool KeepResult) {
  // Prepare runs before the connection is locked here and takes its own lock when it needs the
  // catalog.
  Close();
  Prepare();
  // Once a description is in place, Prepare does not look at Connection, so a missing connection
  // is caught here.
  std::shared_ptr<TDbConnection> conn = Connection;
  if (!conn) throw EDatabaseError("Connection is not defined");
  auto lock = conn->Lock();
  conn->EnsureConnected();
  TOdbcStatement stmt(*conn);
  std::u16string call = ToWide(FCallText);
  stmt.Check(SQLPrepareW(stmt.Handle(), WideArg(call), static_cast<SQLINTEGER>(call.size())),
             "Cannot prepare the call");

  const int n = FParams.Count();
  const std::vector<TParamBinding> plan = Bindings();
  // Both vectors are sized once and never grow, so the addresses bound below stay valid through
  // SQLExecute and the reading of results.
  std::vector<std::u16string> buffers(static_cast<size_t>(n));
  std::vector<SQLLEN> indicators(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    TParam& p = FParams.Items(i);
    const size_t k = static_cast<size_t>(i);
    const TParamBinding& bind = plan[k];
    const bool isIn = bind.IoType != SQL_PARAM_OUTPUT;
    std::u16string& b = buffers[k];
    if (isIn && !p.IsNull()) b = ToWide(p.AsString());
    const size_t inChars = b.size();
    // Leaves room for the larger of input and expected output, plus a terminator: input "abc" with
    // OutputChars 64 gives 65 units, bound as 130 bytes.
    b.resize(std::max(inChars, bind.OutputChars) + 1, u'\0');
    SQLLEN& ind = indicators[k];
    if (isIn)
      ind = p.IsNull() ? SQL_NULL_DATA : static_cast<SQLLEN>(inChars * sizeof(char16_t));
    else
      ind = 0;  // MariaDB reads outputs as inputs too: a length of 0 is what it copes with
    // Parameters are numbered from 1 in FParams order, matching the markers in the call text.
    stmt.Check(SQLBindParameter(stmt.Handle(), static_cast<SQLUSMALLINT>(i + 1), bind.IoType, SQL_C_WCHAR,
                                bind.SqlType, bind.ColumnSize, bind.Digits, &b[0],
                                static_cast<SQLLEN>(b.size() * sizeof(char16_t)), &ind),
               "Cannot bind a parameter");
  }

  SQLRETURN rc = SQLExecute(stmt.Handle());
  stmt.Check(rc, "Cannot run the procedure");

  // Output parameters, in order, for spotting the result that carries them.
  std::vector<int> outIndex;
  // ptResult is left out, so the output row is matched against output and input-output parameters
  // only.
  for (int i = 0; i < n; ++i) {
    const TParamType t = FParams.Items(i).ParamType;
    if (t == ptOutput || t == ptInputOutput) outIndex.push_back(i);
  }
  bool haveData = false, haveOut = false;
  TOdbcResult data;
  std::vector<TVariant> outValues;
  if (rc != SQL_NO_DATA) {
    for (;;) {
      SQLSMALLINT cols = 0;
      stmt.Check(SQLNumResultCols(stmt.Handle(), &cols), "Cannot read the result");
      if (cols > 0) {
        TOdbcResult r = ReadResult(stmt, cols);
        // The output row is recognised only on MariaDB, and only when it has one row, as many
        // columns as outputs, and names matching them in order, ignoring case: outputs "a" and "b"
        // expect columns a and b.
        bool isOutResult = conn->Handles().MariaDb && !outIndex.empty() &&
                           static_cast<size_t>(cols) == outIndex.size() && r.Rows.size() == 1;
        if (isOutResult)
          for (size_t j = 0; j < outIndex.size(); ++j)
            if (!SameText(r.Names[j], FParams.Items(outIndex[j]).Name)) isOutResult = false;
        if (isOutResult) {
          outValues = r.Rows[0];
          haveOut = true;
        } else if (!haveData) {
          data = std::move(r);
          haveData = true;
        }
      }
      rc = SQLMoreResults(stmt.Handle());
      if (rc == SQL_NO_DATA) break;
      stmt.Check(rc, "Cannot read the next result");
    }
  }

  // Output values: from the result that carried them, else from the buffers.
  size_t outPos = 0;
  // outPos counts output and input-output parameters in list order and advances even when a value
  // comes from its buffer, so it stays in step with the positions in outValues.
  for (int i = 0; i < n; ++i) {
    TParam& p = FParams.Items(i);
    const size_t k = static_cast<size_t>(i);
    if (p.ParamType == ptInput || p.ParamType == ptUnknown) continue;
    if (haveOut && (p.ParamType == ptOutput || p.ParamType == ptInputOutput)) {
      const TVariant& v = outValues[outPos++];
      // A returned value is converted from its text by the parameter's data type, and null stays
      // null.
      p.SetValue(v.IsNull() ? TVariant() : TypedValue(v.ToString(), p.DataType));
      continue;
    }
    if (p.ParamType == ptOutput || p.ParamType == ptInputOutput) ++outPos;
    const SQLLEN ind = indicators[k];
    if (ind == SQL_NULL_DATA) {
      // Clear keeps DataType, so a null output still reports its described type.
      p.Clear();
      continue;
    }
    // A value longer than its buffer (01004) is an error, never a cut value.
    const size_t room = buffers[k].size() - 1;
    if (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) / sizeof(char16_t) > room)
      throw EDatabaseError("Output parameter '" + p.Name + "' was truncated: its value is longer than " +
                               std::to_string(room) + " characters",
                           "01004");
    p.SetValue(TypedValue(Utf16ToUtf8(buffers[k].substr(0, static_cast<size_t>(ind) / sizeof(char16_t))),
                          p.DataType));
  }

  if (KeepResult) {
    // Open calls LoadResult even when no result set came back, passing no fields and no rows.
    // ExecProc loads nothing, so the dataset stays as the Close at the start left it.
    if (haveData) {
      auto rows = std::move(data.Rows);
      LoadResult(MakeFields(data), std::move(rows));
    } else {
      LoadResult({}, {});
    }
  }
}
