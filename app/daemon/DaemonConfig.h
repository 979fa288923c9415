// Settings for a headless machine, without a window: "tarnwixd config ..."
// writes the account, the relay choice and the service ports into the same
// settings store the desktop program uses.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "app/RelayEntries.h"

namespace tarnwix {

class SettingsStore;

// The relay entries in use: the built-in list, or the stored one when its
// version is newer; also sets RelayList and RelayListVersion.
std::vector<RelayEntry> LoadRelayEntries(SettingsStore& store);
// The stored "Agent" (empty: the automatic choice).
std::string StoredRelayChoice(SettingsStore& store);

// Runs "tarnwixd config <args>"; the process's exit status.
int RunConfigCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace tarnwix
