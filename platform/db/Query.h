#pragma once
// TQuery: one SQL statement on a connection. When the statement returns rows
// they are read completely into the dataset; otherwise it is only run.

#include <memory>
#include <string>

#include "platform/db/Connection.h"
#include "platform/db/DataSet.h"

class TQuery : public TDataSet {
public:
  explicit TQuery(std::shared_ptr<TDbConnection> Connection = nullptr);
  ~TQuery() override;

  std::shared_ptr<TDbConnection> Connection;
  // The engine the query is made for; a connection of the other engine fails
  // at execution with EInvalidCast "Invalid class typecast".
  TDbEngine Engine = TDbEngine::SqlServer;

  // The statement text (SQL.Clear, SQL.Add in one).
  void SetSQLText(const std::string& Text);
  const std::string& SQLText() const { return FSQL; }
  void ClearSQL() { FSQL.clear(); }
  void AddSQL(const std::string& Line);

  // Runs the statement; when it returns rows the dataset opens on the first
  // one, else it stays closed. Every result of the statement is drained.
  // Raises EDatabaseError (no connection: "Connection is not defined").
  void Execute();
  // As Execute, for statements that must return rows.
  void Open();
  // Rows affected by the last Execute that returned none; -1 when unknown.
  long RowsAffected() const { return FRowsAffected; }

  // Kept for callers: fixed-length text keeps its trailing blanks either way.
  bool TrimFixedChar = false;
  // Releases anything prepared on the server (nothing is kept between calls).
  void UnPrepare() {}

private:
  std::string FSQL;
  long FRowsAffected = -1;
};
