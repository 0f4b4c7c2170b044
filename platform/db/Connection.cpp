/*
 * Builds ODBC connection strings and manages one ODBC connection over them. TOdbcAttributes keeps
 * key/value pairs in insertion order with keys compared without case; the SQL Server and Oracle
 * builders fill it from settings values and from driver names that environment variables can
 * override. TDbConnection connects through SQLDriverConnectW under a recursive mutex, using one
 * ODBC environment shared by the whole process. RaiseOdbc turns driver diagnostics into
 * EDatabaseError, after Mask has removed the password from the text. Clone gives a fresh, unopened
 * connection with the same attributes, which EnsureConnected opens on first use.
 */
#include "platform/db/Connection.h"

#include <cstdlib>
#include <mutex>

#include "platform/db/DbTypes.h"
#include "platform/db/DbUtil.h"
#include "platform/db/Odbc.h"

// ---------------------------------------------------------------- attributes

void TOdbcAttributes::Set(const std::string& Key, const std::string& Value) {
  // Keys match without case, so setting "pwd" after "PWD" replaces the value and keeps the first
  // key's spelling and position.
  for (auto& kv : Items)
    if (SameText(kv.first, Key)) {
      kv.second = Value;
      return;
    }
  Items.emplace_back(Key, Value);
}

std::string TOdbcAttributes::Get(const std::string& Key) const {
  for (const auto& kv : Items)
    if (SameText(kv.first, Key)) return kv.second;
  return std::string();
}

// Braces a value that holds ';', '{' or '}' or that starts or ends with a blank, doubling each '}'
// inside: "a}b;c" becomes "{a}}b;c}". Any other value is returned unchanged.
static std::string OdbcValue(const std::string& Value) {
  bool braces = Value.find_first_of(";{}") != std::string::npos ||
                (!Value.empty() && (Value.front() == ' ' || Value.back() == ' '));
  if (!braces) return Value;
  std::string out = "{";
  for (char c : Value) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::string TOdbcAttributes::ToConnectionString() const {
  std::string out;
  for (const auto& kv : Items) {
    if (!out.empty()) out += ";";
    out += kv.first + "=" + OdbcValue(kv.second);
  }
  return out;
}

// Like ToConnectionString, except that the value of a PWD key, in any letter case, is written as
// ***.
std::string TOdbcAttributes::ToMaskedString() const {
  std::string out;
  for (const auto& kv : Items) {
    if (!out.empty()) out += ";";
    out += kv.first + "=" + (SameText(kv.first, "PWD") ? std::string("***") : OdbcValue(kv.second));
  }
  return out;
}

static std::string EnvOr(const char* Name, const char* Default) {
  const char* v = std::getenv(Name);
  // An unset variable and an empty one both give the default.
  return v && *v ? std::string(v) : std::string(Default);
}

std::string SqlServerOdbcDriver() { return EnvOr("QUORIN_ODBC_SQLSERVER_DRIVER", "FreeTDS"); }
std::string OracleOdbcDriver() { return EnvOr("QUORIN_ODBC_ORACLE_DRIVER", "Oracle"); }

TOdbcAttributes SqlServerAttributes(const std::string& User, const std::string& Password,
                                    const std::string& Server, const std::string& Database) {
  TOdbcAttributes a;
  a.Set("DRIVER", SqlServerOdbcDriver());
  // "host,1433" splits into SERVER=host and PORT=1433; without a comma, only SERVER is set and no
  // PORT key is added.
  const size_t comma = Server.find(',');
  if (comma != std::string::npos) {
    a.Set("SERVER", Server.substr(0, comma));
    a.Set("PORT", Server.substr(comma + 1));
  } else {
    a.Set("SERVER", Server);
  }
  a.Set("DATABASE", Database);
  a.Set("UID", User);
  a.Set("PWD", Password);
  return a;
}

TOdbcAttributes OracleAttributes(const std::string& User, const std::string& Password,
                                 const std::string& Server, bool Direct) {
  TOdbcAttributes a;
  a.Set("DRIVER", OracleOdbcDriver());
  a.Set("UID", User);
  a.Set("PWD", Password);
  if (Direct) {
    // host:port:sid; a fourth part and more stay with the SID.
    const size_t c1 = Server.find(':');
    // For "db1:1521:ORCL", c1 is 3 and c2 is 8, giving host db1, port 1521 and SID ORCL.
    const size_t c2 = Server.find(':', c1 + 1);
    const std::string host = Server.substr(0, c1);
    const std::string port = Server.substr(c1 + 1, c2 - c1 - 1);
    const std::string sid = Server.substr(c2 + 1);
    a.Set("DBQ", "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=" + host + ")(PORT=" + port +
                     "))(CONNECT_DATA=(SID=" + sid + ")))");
  } else {
    a.Set("DBQ", Server);
  }
  return a;
}

// ---------------------------------------------------------------- ODBC basics

SQLHENV OdbcEnvironment() {
  static SQLHENV env = SQL_NULL_HENV;
  static std::once_flag once;
  // call_once makes the environment only once even when several threads ask for it. If the lambda
  // throws, the flag stays unset, so a later call tries again.
  std::call_once(once, [] {
    SQLHENV h = SQL_NULL_HENV;
    if (Failed(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h)))
      throw EDatabaseError("Cannot allocate the ODBC environment");
    // The ODBC 3 version is set before any connection handle is allocated from this environment.
    SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    env = h;  // kept for the life of the process
  });
  if (env == SQL_NULL_HENV) throw EDatabaseError("Cannot allocate the ODBC environment");
  return env;
}

// SQL_NO_DATA counts as success, so a statement that touched no rows is not raised as an error.
bool Failed(SQLRETURN rc) { return rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA; }

std::u16string ToWide(const std::string& Text) { return Utf8ToUtf16(Text); }

// Points into Text's own buffer, so Text must stay alive and unchanged for as long as the call
// that receives it runs.
SQLWCHAR* WideArg(std::u16string& Text) { return reinterpret_cast<SQLWCHAR*>(&Text[0]); }

// Drops the bracketed tags a driver puts before its message, so "[Driver][Server]Login failed"
// becomes "Login failed". It also drops trailing line breaks and blanks.
static std::string StripVendorPrefixes(std::string Text) {
  while (!Text.empty() && Text[0] == '[') {
    const size_t close = Text.find(']');
    if (close == std::string::npos) break;
    Text.erase(0, close + 1);
  }
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r' || Text.back() == ' ')) Text.pop_back();
  return Text;
}

void RaiseOdbc(SQLSMALLINT HandleType, SQLHANDLE Handle, const TDbConnection* Connection,
               const std::string& Fallback) {
  // Five SQLSTATE characters plus the terminator.
  SQLWCHAR state[6] = {0};
  SQLINTEGER native = 0;
  std::u16string message(1024, u'\0');
  SQLSMALLINT length = 0;
  std::string text = Fallback, sqlState;
  SQLRETURN rc = SQLGetDiagRecW(HandleType, Handle, 1, state, &native, WideArg(message),
                                static_cast<SQLSMALLINT>(message.size()), &length);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    // A message longer than the 1024-character buffer reports its full length, so the record is
    // read again into a buffer of that length plus one for the terminator.
    if (length >= static_cast<SQLSMALLINT>(message.size())) {
      message.assign(static_cast<size_t>(length) + 1, u'\0');
      SQLGetDiagRecW(HandleType, Handle, 1, state, &native, WideArg(message),
                     static_cast<SQLSMALLINT>(message.size()), &length);
    }
    // Capped at the buffer size in case the second read still reported a longer length.
    message.resize(static_cast<size_t>(length) < message.size() ? static_cast<size_t>(length) : message.size());
    text = StripVendorPrefixes(Utf16ToUtf8(message));
    std::u16string st(reinterpret_cast<const char16_t*>(state), 5);
    sqlState = Utf16ToUtf8(st);
    // A record with no text left after stripping keeps the fallback text, but it still passes on
    // its SQLSTATE and native code.
    if (text.empty()) text = Fallback;
  }
  // Masked before the throw, so a driver message that echoes the connection string does not carry
  // the password into the exception.
  if (Connection) text = Connection->Mask(text);
  throw EDatabaseError(text, sqlState, native);
}

// ---------------------------------------------------------------- connection

TDbConnection::TDbConnection(TDbEngine Engine, TOdbcAttributes Attributes)
    : FEngine(Engine), FAttributes(std::move(Attributes)), FHandles(std::make_unique<TDbHandles>()) {}

TDbConnection::~TDbConnection() { Close(); }

std::unique_lock<std::recursive_mutex> TDbConnection::Lock() {
  return std::unique_lock<std::recursive_mutex>(FMutex);
}

std::string TDbConnection::Mask(const std::string& Text) const {
  // The password can only reach a driver's text as the value of the
  // connection string's PWD= (or a settings string's Password=): that value
  // alone is replaced, every other character stays as the driver wrote it.
  const std::string pw = FAttributes.Get("PWD");
  if (pw.empty()) return Text;
  // With password "a;b", the text "PWD={a;b};X=1" becomes "PWD=***;X=1". A PWD= followed by some
  // other value is copied unchanged.
  const std::string written[] = {OdbcValue(pw), pw};  // braced first: it is the longer form
  std::string out;
  size_t i = 0;
  while (i < Text.size()) {
    size_t keyEnd = std::string::npos;
    for (const char* key : {"PWD=", "Password="}) {
      const size_t n = std::char_traits<char>::length(key);
      if (SameText(Text.substr(i, n), key)) keyEnd = i + n;
    }
    if (keyEnd == std::string::npos) {
      out.push_back(Text[i++]);
      continue;
    }
    out.append(Text, i, keyEnd - i);
    i = keyEnd;
    for (const std::string& w : written)
      if (Text.compare(i, w.size(), w) == 0) {
        out += "***";
        i += w.size();
        break;
      }
  }
  return out;
}

void TDbConnection::Open() {
  auto lock = Lock();
  // Opening a connection that is already open does nothing.
  if (FHandles->Connected) return;
  SQLHENV env = OdbcEnvironment();
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (Failed(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) RaiseOdbc(SQL_HANDLE_ENV, env, this, "Cannot allocate a connection");
  // The 15-second login timeout has to be set before the connection is made.
  SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(15)), 0);
  std::u16string cs = ToWide(FAttributes.ToConnectionString());
  SQLSMALLINT outLen = 0;
  SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, WideArg(cs), static_cast<SQLSMALLINT>(cs.size()), nullptr, 0,
                                   &outLen, SQL_DRIVER_NOPROMPT);
  // The wide copy of the connection string, password included, is overwritten with zeros as soon
  // as the driver has had it.
  std::fill(cs.begin(), cs.end(), u'\0');
  if (Failed(rc)) {
    // RaiseOdbc always throws. Catching here frees the connection handle so a failed open leaves
    // none behind, then the error is passed on.
    try {
      RaiseOdbc(SQL_HANDLE_DBC, dbc, this, "Unable to connect to the database");
    } catch (...) {
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      throw;
    }
  }
  SQLSetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  char driver[256] = {0};
  SQLSMALLINT dlen = 0;
  // A driver name containing "maodbc" or "mariadb" in any case marks the connection as MariaDB. If
  // the query fails, the flag keeps its earlier value.
  if (!Failed(SQLGetInfoA(dbc, SQL_DRIVER_NAME, driver, sizeof driver, &dlen))) {
    const std::string name = UpperCase(driver);
    FHandles->MariaDb = name.find("MAODBC") != std::string::npos || name.find("MARIADB") != std::string::npos;
  }
  // The handle and the flag are stored only after every step has succeeded, so a throw above
  // leaves the connection closed.
  FHandles->Dbc = dbc;
  FHandles->Connected = true;
}

void TDbConnection::Close() {
  auto lock = Lock();
  // Closing a closed connection only resets the fields, which is what lets the destructor call
  // Close unconditionally.
  if (FHandles->Dbc != SQL_NULL_HDBC) {
    if (FHandles->Connected) SQLDisconnect(FHandles->Dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, FHandles->Dbc);
  }
  FHandles->Dbc = SQL_NULL_HDBC;
  FHandles->Connected = false;
}

bool TDbConnection::Connected() const {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  return FHandles->Connected;
}

bool TDbConnection::IsDead() {
  auto lock = Lock();
  if (!FHandles->Connected) return true;
  SQLUINTEGER dead = SQL_CD_FALSE;
  // A failed query of the dead attribute counts as dead, so callers reconnect rather than trust a
  // connection whose state is unknown.
  if (Failed(SQLGetConnectAttrW(FHandles->Dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr))) return true;
  return dead == SQL_CD_TRUE;
}

std::shared_ptr<TDbConnection> TDbConnection::Clone() const {
  // The clone shares no handles with this connection: it starts unconnected, copies only the
  // engine, the attributes and AutoCommit, and opens on first use.
  auto c = std::make_shared<TDbConnection>(FEngine, FAttributes);
  c->AutoConnect = true;
  c->AutoCommit = AutoCommit;
  return c;
}

void TDbConnection::EnsureConnected() {
  // Open takes the lock and checks Connected again, so two calls that both get past this line
  // still open only once.
  if (FHandles->Connected) return;
  if (AutoConnect) {
    Open();
    return;
  }
  // Without AutoConnect, a closed connection throws here instead of being opened behind the
  // caller's back.
  throw EDatabaseError("Not connected to the database");
}
