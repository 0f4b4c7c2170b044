// Calls every settings-library wrapper once and prints each answer on a line
// of its own. Run against the recording stub library, which tells how the
// wrappers called it.

#include <iostream>
#include <string>

#include "foundation/RutinasU.h"

int main() {
  TSettingsRecord settings;
  LoadSetting(settings);
  std::cout << settings.GetLogFolder() << '\n'
            << LoadIdioma() << '\n'
            << LoadEngine() << '\n'
            << LoadDirectConnection() << '\n'
            << GetWindowsDirectoryT() << '\n';
  // The long text first: its length byte is what a wrapper that forgot to
  // write the empty text's length byte would pass on.
  std::cout << DecryptDB(std::string(300, 'x')) << '\n' << DecryptDB("") << '\n' << DecryptDB("abc") << '\n';
  return 0;
}
