// quorin-unit: writes a service's systemd unit at build time, for the
// packages to ship: the same text as the service's install switch writes.
//
//   quorin-unit SERVICE-NAME DISPLAY-NAME PROGRAM-PATH OUTPUT-FILE
//
// The unit names the default settings and environment files, whatever this
// build's environment says (KESTROW_CONFIG, QUORIN_ENVIRONMENT_FILE).
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "kestrow/KestrowConfig.h"
#include "platform/service/ServiceCommandLine.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: quorin-unit SERVICE-NAME DISPLAY-NAME PROGRAM-PATH OUTPUT-FILE\n";
    return 2;
  }
  ::unsetenv("KESTROW_CONFIG");
  ::unsetenv("QUORIN_ENVIRONMENT_FILE");
  std::string text;
  try {
    text = ServiceUnitText({argv[1], argv[2], argv[3], kestrow::ConfigPath()});
  } catch (const std::invalid_argument& e) {
    std::cerr << "quorin-unit: " << e.what() << "\n";
    return 1;
  }
  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "quorin-unit: cannot write " << argv[4] << "\n";
    return 1;
  }
  return 0;
}
