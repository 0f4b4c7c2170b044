// Runs a system tool (systemctl, useradd) for the install and control
// switches: no shell, looked up in PATH, waited for.
#pragma once

#include <string>
#include <vector>

// Answers the program's exit status, or -1 when it could not run or ended by
// a signal.
int RunProgram(const std::vector<std::string>& args);
