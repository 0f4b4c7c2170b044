/*
 * fflush(nullptr) flushes every output stream, since _Exit skips the stdio flush that exit
 * performs.
 */
#include "platform/process/ProgramEnd.h"

#include <cstdio>
#include <cstdlib>

void EndProgram(int exitCode) {
  std::fflush(nullptr);
  std::_Exit(exitCode);
}
