// The entry server's choice among the live relays (LiveRelays.h). Apart from
// the database's side, so that the entry pages need no database client.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay/LiveRelays.h"

namespace tarnwix::relay {

void LiveRelayChoice::Update(std::vector<LiveRelay> relays) {
    std::lock_guard lock(m_lock);
    std::map<std::string, Known> next;
    for (LiveRelay& r : relays) {
        Known k{std::move(r), 0};
        // What was named before this refresh is in its channel count now.
        const auto old = m_relays.find(k.relay.address);
        if (old != m_relays.end() && old->second.relay.refreshedMs == k.relay.refreshedMs) k.named = old->second.named;
        next.emplace(k.relay.address, std::move(k));
    }
    m_relays = std::move(next);
}

std::optional<LiveRelay> LiveRelayChoice::Choose() {
    std::lock_guard lock(m_lock);
    Known* best = nullptr;
    double bestLoad = 0;
    for (auto& [address, k] : m_relays) {
        const int64_t load = k.relay.channels + k.named;
        if (k.relay.capacity <= 0 || load >= k.relay.capacity) continue;
        const double share = double(load) / double(k.relay.capacity);
        if (!best || share < bestLoad) {
            best = &k;
            bestLoad = share;
        }
    }
    if (!best) return std::nullopt;
    ++best->named;
    return best->relay;
}

}  // namespace tarnwix::relay
