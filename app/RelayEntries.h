// The relay entries of a relay list (nested field lists, the automatic entry
// first) and the position of the stored choice among them.
#pragma once

#include <string>
#include <vector>

#include "common/TAgentInfo.h"

namespace tarnwix {

struct RelayEntry {
    TAgentInfo agent;     // host, port (443 when the entry names none), page
    std::string display;  // the name shown in the relay choice
};

std::vector<RelayEntry> DecodeRelayEntries(const std::string& relayList);
// The position whose display name equals the stored "Agent" value; 0 (the
// automatic entry) when the value is empty, -1 when no entry has that name.
int ChosenRelayPosition(const std::vector<RelayEntry>& entries, const std::string& agent);

}  // namespace tarnwix
