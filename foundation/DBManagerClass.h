#pragma once
// TDBManager: the one database connection of a service process and the factory
// of the objects that run statements on it.
//
// The operations are static and work on the single instance; they may also be
// called through the instance (TDBManager::GetInstance()->Connect(...)).
//
// A connection replaced by a later Connect stays alive while any query or
// stored-procedure object made on it still exists (they share it), and is
// freed with the last of them, so replaced connections do not pile up.

#include <memory>
#include <string>
#include <vector>

#include "platform/db/Connection.h"
#include "platform/db/DataSet.h"
#include "platform/db/Query.h"

class TMyStoredProc;

class TDBManager {
public:
  // Engine name last given to Connect; "SQL" exactly means SQL Server, any
  // other value Oracle.
  std::string Engine;
  // The suite's language text, read at each Connect.
  std::string Idioma;
  // The current connection; empty until Connect first makes one.
  std::shared_ptr<TDbConnection> Connection;

  static TDBManager* GetInstance();
  // Releases the instance and its connection; a later GetInstance makes a new one.
  static void FreeInstance();

  // Splits and connects as described in the class comment of the .cpp; raises
  // on failure (driver's text, or "List index out of bounds (%d)" for an
  // Oracle string of fewer than three parts). Engines other than exactly "SQL"
  // and "ORACLE" make no connection and raise nothing.
  static void Connect(const std::string& ConnectionString, const std::string& EngineName);

  // A new query on the current connection; the caller owns it.
  static std::unique_ptr<TQuery> CreateQuery();
  // Closes the query and makes SQL its one statement. A dataset that is no
  // query raises EInvalidCast "Invalid class typecast".
  static void SetSQL(TDataSet* Query, const std::string& SQL);
  // Runs the query (opens it when it returns rows).
  static void ExecuteQuery(TDataSet* Query);
  // Closes the dataset (never frees it); with an engine other than "SQL" it is
  // also unbound from its connection.
  static void CloseQuery(TDataSet* Query);
  // A stored-procedure object on the current connection: TMySqlStoredProc for
  // engine "SQL", TMyOracleStoredProc otherwise. The caller owns it.
  static std::unique_ptr<TMyStoredProc> CreateStoredProc(const std::string& Name);

  // Inner steps of Connect, public so the splitting rules can be checked
  // without a server.
  //
  // Appends to List every match of Pattern in Text. Supported patterns are the
  // three Connect uses: "[^\;]*", "[^/@]*" and "[^:]*:[^:]*:[^:]*".
  static void SplitByRegExpr(const std::string& Pattern, const std::string& Text,
                             std::vector<std::string>& List);
  static void ParseSqlServerParts(const std::vector<std::string>& List, std::string& User,
                                  std::string& Password, std::string& Server, std::string& Database);
  // Raises EStringListError "List index out of bounds (%d)" with fewer than three entries.
  static void ParseOracleParts(const std::vector<std::string>& List, std::string& User,
                               std::string& Password, std::string& Server);
  // The second word of an entry ("=" separates words, "*" quotes); false when
  // the entry has none.
  static bool SecondWord(const std::string& Entry, std::string& Word);

  // What Connect would open for a string and engine, without connecting:
  // false for an engine that connects nothing. Raises as Connect does for a
  // short Oracle string. Direct tells Oracle's direct mode.
  static bool DescribeConnection(const std::string& ConnectionString, const std::string& EngineName,
                                 TDbEngine& Engine, TOdbcAttributes& Attributes, bool& Direct);

private:
  TDBManager() = default;
};
