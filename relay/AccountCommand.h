#pragma once
// The "account" subcommand: add, remove, list, set-level, enable, disable,
// and import (an SQLite file's accounts, hashes and all, into the store).
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "relay/RelayConfig.h"

namespace tarnwix::relay {

// Runs one account command on the accounts that the configuration names:
// the fleet database when it has one, else the SQLite file. Returns the
// process exit code. The password of "add" is the first line of in.
int RunAccountCommand(const RelayConfig& config, const std::vector<std::string>& words, std::optional<int> level,
                      std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace tarnwix::relay
