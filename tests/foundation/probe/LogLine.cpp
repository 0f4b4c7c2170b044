// Writes lines (one per further argument) to Vaultren's exception log in the
// folder given, as a
// program that has just started would: the time stamp follows the locale and
// time zone of the environment it was started with. The argument "@mkdir"
// writes no line but makes the folder, so that a log that could not take its
// lines takes the next ones.

#include <sys/stat.h>

#include <string>

#include "foundation/ExceptionLog.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "@mkdir") ::mkdir(argv[1], 0755);
    else WriteLog(VaultrenLog, argv[1], argv[i], LOG_ERR);
  }
  return 0;
}
