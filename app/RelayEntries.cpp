#include "app/RelayEntries.h"

#include "common/FieldList.h"

namespace tarnwix {

std::vector<RelayEntry> DecodeRelayEntries(const std::string& relayList) {
    std::vector<RelayEntry> entries;
    std::string level = relayList;
    // Each level holds one entry and, under tag 10, the rest of the list; a
    // bound on the depth keeps a malformed list from looping.
    while (!level.empty() && entries.size() < 256) {
        RelayEntry e;
        e.agent.host = DecodeAddress(FindField(level, 1));
        const std::string port = FindField(level, 2);
        e.agent.port = port.empty() ? 443 : DecodeInt16(port);
        e.agent.page = FindField(level, 8);
        e.display = FindField(level, 9);
        if (!e.agent.host.empty()) entries.push_back(e);
        level = FindField(level, 10);
    }
    return entries;
}

int ChosenRelayPosition(const std::vector<RelayEntry>& entries, const std::string& agent) {
    if (agent.empty()) return 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].display == agent) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace tarnwix
