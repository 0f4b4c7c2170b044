// Asks libKestrow.so for the engine name as a service does, between changes
// to its settings file, one step per argument after the file's path:
//   load      calls _LoadEngine
//   deny      makes the file unreadable (mode 0000; run as its owner, not root)
//   allow     makes it readable again (0644)
//   sleep=MS  waits MS milliseconds
// Exit 0, or 2 for a step it does not know.

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "kestrow/Kestrow.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string path = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "load") {
      unsigned char buffer[256];
      _LoadEngine(buffer, 255);
    } else if (step == "deny") {
      ::chmod(path.c_str(), 0);
    } else if (step == "allow") {
      ::chmod(path.c_str(), 0644);
    } else if (step.rfind("sleep=", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(step.substr(6))));
    } else {
      return 2;
    }
  }
  return 0;
}
