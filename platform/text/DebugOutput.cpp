#include "platform/text/DebugOutput.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

bool DebugOutputEnabled() {
  const char* v = std::getenv("QUORIN_DEBUG_OUTPUT");
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

void OutputDebugStringA(const char* text) {
  if (text == nullptr || !DebugOutputEnabled()) return;
  // One write per line keeps lines from different threads apart.
  std::string line(text);
  line += '\n';
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}
