#pragma once
// The folders the settings name, which installing a service makes when they
// are missing and gives to the service's user: the log folder of the settings
// record and the settings folder; and the files the service reads, which
// install lets the service's group read: the settings file and the key file.

#include <vector>

#include "platform/service/ServiceCommandLine.h"

// Throws std::runtime_error ("cannot read the settings <path>: <reason>")
// when the settings file cannot be read: the service would then have no
// folders to log into, so nothing may be installed.
std::vector<TServiceFolder> SettingsFolders();
