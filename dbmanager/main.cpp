// Vaultren: the database maintenance service.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "dbmanager/UVaultren.h"

int main(int argc, char** argv) {
  const int rc = TNtServiceApplication::Main(argc, argv, "Vaultren", [] {
    auto service = std::make_unique<TDBManagerQuorin>();
    DBManagerQuorin = service.get();
    return std::unique_ptr<TNtService>(std::move(service));
  });
  // Procedure runs still in progress are not waited for: end the process
  // without running static destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(rc);
}
