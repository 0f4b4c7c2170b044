/*
 * Maps a statement kind to its one-letter code, and probes the database by running the liveness
 * statement through TDBManager. The probe turns any exception from creating, preparing or running
 * the query into a true result and keeps its text.
 */
#include "foundation/UTypeCommon_72.h"

#include <memory>

#include "foundation/DBManagerClass.h"

void StatementKindLetter(TStatementKind Kind, std::string& Letter) {
  switch (Kind) {
    case skSelect:
      Letter = "S";
      break;
    case skInsert:
      Letter = "I";
      break;
    case skUpdate:
      Letter = "U";
      break;
    case skDelete:
      Letter = "D";
      break;
  }
}

bool IsDatabaseLost() {
  std::string why;
  return IsDatabaseLost(why);
}

bool IsDatabaseLost(std::string& Why) {
  std::unique_ptr<TQuery> query;
  bool lost = false;
  try {
    query = TDBManager::CreateQuery();
    TDBManager::SetSQL(query.get(), LivenessStatement);
    TDBManager::ExecuteQuery(query.get());
  } catch (const std::exception& e) {
    lost = true;
    Why = e.what();
  } catch (...) {
    lost = true;
    Why = "Unknown exception";
  }
  // The query is null when CreateQuery threw. Cleanup errors are swallowed so that the probe never
  // raises.
  if (query) {
    try {
      TDBManager::CloseQuery(query.get());
    } catch (...) {
    }
    try {
      query.reset();
    } catch (...) {
    }
  }
  return lost;
}
