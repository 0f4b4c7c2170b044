/*
 * Lists what installing a service prepares. The log folder and the settings folder come through
 * the settings library. The settings file and key file come from the settings code, and these two
 * file entries are the ones marked true. Unreadable settings or an unresolved key path throw, so
 * install gets no list.
 */
#include "foundation/ServiceFolders.h"

#include <stdexcept>

#include "foundation/RutinasU.h"
#include "kestrow/KestrowConfig.h"

std::vector<TServiceFolder> SettingsFolders() {
  kestrow::Config config;
  std::string error;
  if (!kestrow::LoadConfig(config, error))
    throw std::runtime_error("cannot read the settings " + kestrow::ConfigPath() + ": " + error);
  TSettingsRecord settings;
  // LoadSetting's result is not checked here. The log folder is whatever the record then holds.
  LoadSetting(settings);
  std::string keyFile, keyError;
  if (!kestrow::KeyFilePath(keyFile, keyError)) throw std::runtime_error(keyError);
  return {{"log folder", settings.GetLogFolder()},
          {"settings folder", GetWindowsDirectoryT()},
          {"settings file", kestrow::ConfigPath(), true},
          {"key file", keyFile, true}};
}
