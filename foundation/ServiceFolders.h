#pragma once
// The folders the settings name, which installing a service makes when they
// are missing: the log folder of the settings record and the settings folder.

#include <vector>

#include "platform/service/ServiceCommandLine.h"

std::vector<TServiceFolder> SettingsFolders();
