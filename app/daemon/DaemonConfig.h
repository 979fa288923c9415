// Settings for a headless machine, without a window: "tarnwixd config ..."
// writes the account, the relay choice and the service ports into the same
// settings store the desktop program uses.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tarnwix {

// Runs "tarnwixd config <args>"; the process's exit status.
int RunConfigCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

// "tarnwixd --help": the commands, on standard output.
void PrintDaemonUsage(std::ostream& out);

}  // namespace tarnwix
