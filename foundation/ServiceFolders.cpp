#include "foundation/ServiceFolders.h"

#include "foundation/RutinasU.h"

std::vector<TServiceFolder> SettingsFolders() {
  TSettingsRecord settings;
  LoadSetting(settings);
  return {{"log folder", settings.GetLogFolder()}, {"settings folder", GetWindowsDirectoryT()}};
}
