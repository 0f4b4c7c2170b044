#pragma once
// Statement kinds and the liveness test used with TDBManager.

#include <cstdint>
#include <string>

enum TStatementKind : uint8_t { skSelect = 0, skInsert = 1, skUpdate = 2, skDelete = 3 };

// "S", "I", "U", "D"; any other value leaves Letter unchanged.
void StatementKindLetter(TStatementKind Kind, std::string& Letter);

// Runs "SELECT COUNT(1) FROM CONFIGURACION" on the current connection; true
// when that failed (no connection, a broken one, a missing table). Never raises.
bool IsDatabaseLost();
// The same, with the failure's text in Why (the check switch shows it).
bool IsDatabaseLost(std::string& Why);

// The liveness test's statement.
constexpr const char* LivenessStatement = "SELECT COUNT(1) FROM CONFIGURACION";
