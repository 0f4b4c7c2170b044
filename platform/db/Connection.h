#pragma once
// An ODBC connection, for one of two engines.
//
// SQL Server goes through the ODBC driver named by QUORIN_ODBC_SQLSERVER_DRIVER
// (default "FreeTDS"); Oracle through QUORIN_ODBC_ORACLE_DRIVER (default
// "Oracle"). All connections share one ODBC environment.
//
// A connection may be used by several threads: each use (a statement from
// execution to the end of its fetch) holds the connection's lock, so uses are
// serialised. A thread that must not wait for another's long execution works on
// a connection of its own (Clone).
//
// Passwords: no description of a connection holds the password, and a driver's
// message that echoes the connection string has the PWD= (or Password=) value
// replaced by "***"; the rest of the driver's text is left as it is.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

enum class TDbEngine { SqlServer, Oracle };

// The ODBC attributes of a connection, in order (DRIVER first).
struct TOdbcAttributes {
  std::vector<std::pair<std::string, std::string>> Items;
  void Set(const std::string& Key, const std::string& Value);
  std::string Get(const std::string& Key) const;
  // The ODBC connection string; values that hold ";", "{", "}" or a blank at
  // either end are written in braces, so no value can add an attribute.
  std::string ToConnectionString() const;
  // The same with the PWD value written as "***".
  std::string ToMaskedString() const;
};

// The driver names from the environment (with their defaults).
std::string SqlServerOdbcDriver();
std::string OracleOdbcDriver();

// Attributes for SQL Server's four values: SERVER (a "host,port" server gives
// SERVER=host and PORT=port; "host\instance" stays whole), DATABASE, UID, PWD.
TOdbcAttributes SqlServerAttributes(const std::string& User, const std::string& Password,
                                    const std::string& Server, const std::string& Database);
// Attributes for Oracle: UID, PWD and DBQ; with Direct, a server written
// host:port:sid becomes a full connect descriptor in DBQ.
TOdbcAttributes OracleAttributes(const std::string& User, const std::string& Password,
                                 const std::string& Server, bool Direct);

struct TDbHandles;  // ODBC handles, kept out of this header

class TDbConnection : public std::enable_shared_from_this<TDbConnection> {
public:
  TDbConnection(TDbEngine Engine, TOdbcAttributes Attributes);
  ~TDbConnection();
  TDbConnection(const TDbConnection&) = delete;
  TDbConnection& operator=(const TDbConnection&) = delete;

  TDbEngine Engine() const { return FEngine; }
  const TOdbcAttributes& Attributes() const { return FAttributes; }

  // Connects (Connected := True); raises EDatabaseError with the driver's text.
  void Open();
  // Disconnects; never raises.
  void Close();
  bool Connected() const;
  // True once the driver reports the link as dead (SQL_ATTR_CONNECTION_DEAD)
  // or when not connected.
  bool IsDead();

  // A new connection with the same settings, not yet connected; it connects
  // by itself at its first use (in the thread that uses it).
  std::shared_ptr<TDbConnection> Clone() const;
  // Whether the first use connects (set on clones).
  bool AutoConnect = false;

  // Oracle only: temporary large objects and clients keep the driver's
  // thread-safe mode; nothing to set over ODBC.
  bool AutoCommit = true;

  // For the statement classes: the lock of one use, and the handles.
  std::unique_lock<std::recursive_mutex> Lock();
  // Connects when AutoConnect allows it, else raises "Not connected to the
  // database" when not connected. Call with the lock held.
  void EnsureConnected();
  TDbHandles& Handles() { return *FHandles; }
  // Replaces the password where a driver's text repeats it as the value of
  // PWD= or Password= (case ignored); nothing else is changed.
  std::string Mask(const std::string& Text) const;

private:
  TDbEngine FEngine;
  TOdbcAttributes FAttributes;
  std::unique_ptr<TDbHandles> FHandles;
  mutable std::recursive_mutex FMutex;
};
