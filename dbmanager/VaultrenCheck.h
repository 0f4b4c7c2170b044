// "vaultren check": would Vaultren start and work here? (See ServiceCheck.h.)
#pragma once

#include <iosfwd>

// Writes the check's lines to Out and answers the exit code (0: it would).
int VaultrenCheck(std::ostream& Out);
