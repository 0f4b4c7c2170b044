// TDBManager::Connect, in short:
//   engine "SQL": the string is split into the maximal runs without ";"; each
//   entry that contains "User ID", "Password", "Data Source" or "Initial
//   Catalog" (case counts, anywhere in the entry) sets that value to the
//   entry's second word ("=" separates words, "*" quotes); a later entry wins.
//   engine "ORACLE": user/password@server, split into the runs without "/" and
//   the at-sign; fewer than three parts raise "List index out of bounds (%d)"
//   before any connection object is made. A server with at least two ":" is
//   host:port:sid and selects the direct mode.
// The new connection becomes the current one before it connects.

#include "foundation/DBManagerClass.h"

#include <memory>

#include "foundation/MyOracleStoredProc.h"
#include "foundation/MySqlStoredProc.h"
#include "foundation/RutinasU.h"
#include "platform/db/DbTypes.h"
#include "platform/db/StoredProc.h"

namespace {

TDBManager* gInstance = nullptr;

// The maximal non-empty runs of characters that are not separators.
void SplitRuns(const std::string& Text, const std::string& Separators, std::vector<std::string>& List) {
  size_t i = 0;
  while (i < Text.size()) {
    while (i < Text.size() && Separators.find(Text[i]) != std::string::npos) ++i;
    const size_t start = i;
    while (i < Text.size() && Separators.find(Text[i]) == std::string::npos) ++i;
    if (i > start) List.push_back(Text.substr(start, i - start));
  }
}

// Matches of "[^:]*:[^:]*:[^:]*", searched left to right.
void SplitThreeColonParts(const std::string& Text, std::vector<std::string>& List) {
  size_t pos = 0;
  while (pos <= Text.size()) {
    size_t found = std::string::npos, end = 0;
    for (size_t start = pos; start <= Text.size(); ++start) {
      size_t i = start;
      bool ok = true;
      for (int part = 0; part < 3; ++part) {
        while (i < Text.size() && Text[i] != ':') ++i;  // [^:]* (greedy; it can never give back a ":")
        if (part < 2) {
          if (i < Text.size() && Text[i] == ':') ++i;
          else {
            ok = false;
            break;
          }
        }
      }
      if (ok) {
        found = start;
        end = i;
        break;
      }
    }
    if (found == std::string::npos) break;
    List.push_back(Text.substr(found, end - found));
    pos = end > found ? end : end + 1;
  }
}

}  // namespace

TDBManager* TDBManager::GetInstance() {
  if (!gInstance) gInstance = new TDBManager();
  return gInstance;
}

void TDBManager::FreeInstance() {
  delete gInstance;  // the connection goes with it once nothing else holds it
  gInstance = nullptr;
}

void TDBManager::SplitByRegExpr(const std::string& Pattern, const std::string& Text,
                                std::vector<std::string>& List) {
  if (Pattern == "[^\\;]*")
    SplitRuns(Text, ";", List);
  else if (Pattern == "[^/@]*")
    SplitRuns(Text, "/@", List);
  else if (Pattern == "[^:]*:[^:]*:[^:]*")
    SplitThreeColonParts(Text, List);
  else
    throw std::invalid_argument("Unsupported splitting pattern");
}

bool TDBManager::SecondWord(const std::string& Entry, std::string& Word) {
  const size_t n = Entry.size();
  size_t i = 0;
  bool quoted = false;
  while (i < n && Entry[i] == '=') ++i;  // leading separators
  // First word.
  for (; i < n; ++i) {
    if (Entry[i] == '*') quoted = !quoted;
    else if (Entry[i] == '=' && !quoted) break;
  }
  while (i < n && Entry[i] == '=') ++i;
  if (i >= n) return false;
  const size_t start = i;
  for (; i < n; ++i) {
    if (Entry[i] == '*') quoted = !quoted;
    else if (Entry[i] == '=' && !quoted) break;
  }
  Word = Entry.substr(start, i - start);
  return true;
}

void TDBManager::ParseSqlServerParts(const std::vector<std::string>& List, std::string& User,
                                     std::string& Password, std::string& Server, std::string& Database) {
  User.clear();
  Password.clear();
  Server.clear();
  Database.clear();
  for (const std::string& entry : List) {
    std::string word;
    const bool has = SecondWord(entry, word);
    if (entry.find("User ID") != std::string::npos && has) User = word;
    if (entry.find("Password") != std::string::npos && has) Password = word;
    if (entry.find("Data Source") != std::string::npos && has) Server = word;
    if (entry.find("Initial Catalog") != std::string::npos && has) Database = word;
  }
}

void TDBManager::ParseOracleParts(const std::vector<std::string>& List, std::string& User, std::string& Password,
                                  std::string& Server) {
  auto at = [&List](size_t i) -> const std::string& {
    if (i >= List.size()) throw EStringListError("List index out of bounds (" + std::to_string(i) + ")");
    return List[i];
  };
  User = at(0);
  Password = at(1);
  Server = at(2);
}

bool TDBManager::DescribeConnection(const std::string& ConnectionString, const std::string& EngineName,
                                    TDbEngine& Engine, TOdbcAttributes& Attributes, bool& Direct) {
  std::vector<std::string> list;
  Direct = false;
  if (EngineName == "SQL") {
    SplitByRegExpr("[^\\;]*", ConnectionString, list);
    std::string user, password, server, database;
    ParseSqlServerParts(list, user, password, server, database);
    Engine = TDbEngine::SqlServer;
    Attributes = SqlServerAttributes(user, password, server, database);
    return true;
  }
  if (EngineName == "ORACLE") {
    SplitByRegExpr("[^/@]*", ConnectionString, list);
    std::string user, password, server;
    ParseOracleParts(list, user, password, server);
    list.clear();
    SplitByRegExpr("[^:]*:[^:]*:[^:]*", server, list);
    Direct = !list.empty();
    Engine = TDbEngine::Oracle;
    Attributes = OracleAttributes(user, password, server, Direct);
    return true;
  }
  return false;
}

void TDBManager::Connect(const std::string& ConnectionString, const std::string& EngineName) {
  TDBManager* self = GetInstance();
  self->Engine = EngineName;
  self->Idioma = LoadIdioma();
  TDbEngine engine = TDbEngine::SqlServer;
  TOdbcAttributes attributes;
  bool direct = false;
  if (!DescribeConnection(ConnectionString, EngineName, engine, attributes, direct)) return;
  auto connection = std::make_shared<TDbConnection>(engine, attributes);
  connection->AutoCommit = true;
  // The previous connection lives on in whatever was made on it.
  self->Connection = connection;
  connection->Open();
}

std::unique_ptr<TQuery> TDBManager::CreateQuery() {
  TDBManager* self = GetInstance();
  auto query = std::make_unique<TQuery>(self->Connection);
  query->LocalUpdate = true;
  if (self->Engine == "SQL") {
    query->Engine = TDbEngine::SqlServer;
    query->TrimFixedChar = false;
  } else {
    query->Engine = TDbEngine::Oracle;
    query->FetchAll = true;
  }
  return query;
}

// The query as the current engine's query class; another class, or a query
// made for the other engine, is an invalid typecast.
static TQuery* AsQuery(TDataSet* Query) {
  auto* q = dynamic_cast<TQuery*>(Query);
  const TDbEngine expected = TDBManager::GetInstance()->Engine == "SQL" ? TDbEngine::SqlServer : TDbEngine::Oracle;
  if (!q || q->Engine != expected) throw EInvalidCast("Invalid class typecast");
  return q;
}

void TDBManager::SetSQL(TDataSet* Query, const std::string& SQL) {
  TQuery* q = AsQuery(Query);
  q->Close();
  q->ClearSQL();
  q->AddSQL(SQL);
}

void TDBManager::ExecuteQuery(TDataSet* Query) {
  TQuery* q = AsQuery(Query);
  q->Execute();
  q->LocalUpdate = true;
}

void TDBManager::CloseQuery(TDataSet* Query) {
  if (!Query) return;
  Query->Close();
  if (GetInstance()->Engine != "SQL") {
    if (auto* q = dynamic_cast<TQuery*>(Query)) {
      q->UnPrepare();
      q->Connection.reset();
    } else if (auto* p = dynamic_cast<TStoredProc*>(Query)) {
      p->UnPrepare();
      p->Connection.reset();
    }
  }
}

std::unique_ptr<TMyStoredProc> TDBManager::CreateStoredProc(const std::string& Name) {
  TDBManager* self = GetInstance();
  if (self->Engine == "SQL") return std::make_unique<TMySqlStoredProc>(Name, self->Connection);
  return std::make_unique<TMyOracleStoredProc>(Name, self->Connection);
}
