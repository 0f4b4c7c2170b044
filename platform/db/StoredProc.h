#pragma once
// TStoredProc: a stored procedure on a connection.
//
// Prepare has the server describe the procedure once (SQLProcedureColumns:
// names, types, directions, order) and builds the call with the ODBC call
// escape. ExecProc and Open bind the parameters by position, run the call,
// drain every result and bring the output values back into Params. Open keeps
// the first result set that is not the output values as the dataset.
//
// Output values come back in bound buffers (SQL Server's and Oracle's drivers):
// each is sized from the described size, or kUndescribedOutputChars when the
// driver describes none; a value that does not fit raises an error naming the
// parameter (SQLSTATE 01004) rather than being cut.
//
// MariaDB's driver: output values arrive as a result set whose columns are the
// output parameters' names when the procedure also returned rows, and NULL
// outputs are never flagged in bound buffers; the values are therefore read
// from that result set when there is one.

#include <memory>
#include <string>
#include <vector>

#include "platform/db/Connection.h"
#include "platform/db/DataSet.h"
#include "platform/db/Params.h"
#include "platform/db/ProcCall.h"

class TStoredProc : public TDataSet {
public:
  explicit TStoredProc(std::shared_ptr<TDbConnection> Connection = nullptr);
  ~TStoredProc() override;

  // The connection it runs on. Changing it keeps the description.
  std::shared_ptr<TDbConnection> Connection;
  // The procedure's name: letters, digits, "_", "$", "#" and "." only.
  std::string StoredProcName;

  // Describes the procedure and builds the call, once; later calls do nothing.
  // Raises "StoredProcName must be defined", "Connection is not defined",
  // "Could not find stored procedure '%s'." or the driver's text.
  void Prepare();
  bool Prepared() const { return FPrepared; }
  // Forgets the call text; the described parameters stay.
  void UnPrepare();
  const std::string& CallText() const { return FCallText; }

  // The described parameters with their directions (names without a leading
  // at-sign); values set here go to the server, outputs come back here.
  TParams& Params() { return FParams; }
  TParam& ParamByName(const std::string& Name) { return FParams.ParamByName(Name); }
  int ParamCount() const { return FParams.Count(); }

  // Takes a description as the server gives it (Prepare reads it from the
  // catalog): the parameters in ordinal order, without those the engine's
  // driver leaves out of the call (Oracle's REF CURSOR arguments).
  void SetDescription(std::vector<TDescribedParam> Described, TDbEngine Engine);
  // How each parameter is bound for the values it now holds.
  std::vector<TParamBinding> Bindings() const;

  // Runs the procedure; a result set it returns is read and dropped.
  void ExecProc();
  // Runs the procedure and opens its first result set (all rows read).
  void Open();

private:
  void Run(bool KeepResult);
  static size_t InputChars(const TParam& P);
  std::string FCallText;
  bool FPrepared = false;
  bool FDescribed = false;
  TDbEngine FEngine = TDbEngine::SqlServer;
  TParams FParams;
  // The server's description beside each parameter: SQL type and digits.
  std::vector<short> FSqlTypes;
  std::vector<long> FDigits;
};
