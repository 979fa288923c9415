#pragma once
// The "account" subcommand: add, remove, list, set-level, enable, disable.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tarnwix::relay {

// Runs one account command on the database; returns the process exit code.
// The password of "add" is the first line of in.
int RunAccountCommand(const std::string& database, const std::vector<std::string>& words, std::optional<int> level,
                      std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace tarnwix::relay
