#pragma once
// Which IPv4 targets a node may reach. By default loopback, private,
// link-local, multicast and the other non-public ranges are refused, so that a
// public relay cannot be turned against the provider's own network; the
// configuration allows ranges back (the loopback deployment allows 127/8).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwix::relay {

struct Ipv4Range {
    uint32_t network = 0;  // host byte order
    uint32_t mask = 0;
    bool Contains(uint32_t address) const { return (address & mask) == network; }
};

// "a.b.c.d/n" or a single "a.b.c.d"; nullopt when malformed.
std::optional<Ipv4Range> ParseIpv4Range(const std::string& text);

class TargetPolicy {
public:
    // Throws std::runtime_error naming a malformed range.
    explicit TargetPolicy(const std::vector<std::string>& allowedRanges);
    // address in host byte order. A refusal is counted.
    bool Allows(uint32_t address) const;
    // Targets refused since start, for the operators' metrics.
    uint64_t Refused() const { return m_refused.load(std::memory_order_relaxed); }

private:
    std::vector<Ipv4Range> m_allowed;
    mutable std::atomic<uint64_t> m_refused{0};
};

}  // namespace tarnwix::relay
