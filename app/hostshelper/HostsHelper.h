// tarnwix-hosts-helper: the one thing the desktop program may do as the
// administrator. It switches the line of one valid DNS name in the system's
// hosts file between "127.0.0.1 name" and "#127.0.0.1 name", by the program's
// own rules and atomic write, and refuses everything else.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tarnwix {

constexpr int kHostsHelperDone = 0;     // switched, or already as asked
constexpr int kHostsHelperFailed = 1;   // the file could not be read or written
constexpr int kHostsHelperRefused = 2;  // anything but "enable|disable <valid name>"

// args: the command line after the program name; hostsPath: the file to
// switch (the built-in hosts file in the helper, a test's file in tests).
// Errors go to err as one line.
int RunHostsHelper(const std::vector<std::string>& args, const std::string& hostsPath, std::ostream& err);

}  // namespace tarnwix
