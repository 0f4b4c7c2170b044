// Runs a system tool (systemctl, useradd) for the install and control
// switches: no shell, looked up in PATH, waited for.
#pragma once

#include <string>
#include <vector>

// Answers the program's exit status, or -1 when it could not run or ended by
// a signal.
int RunProgram(const std::vector<std::string>& args);

// What the program writes on standard output (standard error left as it is),
// or "" when it could not run or did not exit 0.
std::string ProgramOutput(const std::vector<std::string>& args);
