// Vaultren: the database maintenance service.
#include <iostream>
#include <memory>

#include "dbmanager/UVaultren.h"
#include "dbmanager/VaultrenCheck.h"
#include "platform/process/ProgramEnd.h"

int main(int argc, char** argv) {
  // For the check command, the check's exit code goes to EndProgram before any service is set up.
  if (IsCheckCommand(argc, argv)) EndProgram(VaultrenCheck(std::cout));
  const int rc = TNtServiceApplication::Main(argc, argv, "Vaultren", [] {
    auto service = std::make_unique<TDBManagerQuorin>();
    // The global points at the service before ownership passes to the application.
    DBManagerQuorin = service.get();
    return std::unique_ptr<TNtService>(std::move(service));
  });
  EndProgram(rc);
}
