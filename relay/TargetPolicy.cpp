/*
 * Decides whether an IPv4 address may be a target, by matching it against ranges held as network
 * and mask in host byte order. The constructor parses the configured ranges once and throws on the
 * first malformed one. Each check then tries those ranges before the built-in refused list, and an
 * address in neither is allowed.
 */
#include "relay/TargetPolicy.h"

#include <arpa/inet.h>

#include <charconv>
#include <stdexcept>

namespace tarnwix::relay {

namespace {

Ipv4Range Range(const char* text) { return *ParseIpv4Range(text); }

// Built on the first call and shared afterwards. The texts must be well formed, because Range
// dereferences the parse result unchecked.
const std::vector<Ipv4Range>& RefusedRanges() {
    static const std::vector<Ipv4Range> ranges = {
        Range("0.0.0.0/8"),       // this network
        Range("10.0.0.0/8"),      // private
        Range("100.64.0.0/10"),   // shared address space
        Range("127.0.0.0/8"),     // loopback
        Range("169.254.0.0/16"),  // link-local
        Range("172.16.0.0/12"),   // private
        Range("192.0.0.0/24"),    // protocol assignments
        Range("192.168.0.0/16"),  // private
        Range("198.18.0.0/15"),   // benchmarking
        Range("224.0.0.0/4"),     // multicast
        Range("240.0.0.0/4"),     // reserved and broadcast
    };
    return ranges;
}

}  // namespace

std::optional<Ipv4Range> ParseIpv4Range(const std::string& text) {
    const auto slash = text.find('/');
    const std::string address = text.substr(0, slash);
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return std::nullopt;
    unsigned bits = 32;
    if (slash != std::string::npos) {
        const char* first = text.data() + slash + 1;
        const char* last = text.data() + text.size();
        auto [end, ec] = std::from_chars(first, last, bits);
        if (ec != std::errc() || end != last || first == last || bits > 32) return std::nullopt;
    }
    Ipv4Range r;
    // For /12 the shift is 20, giving 0xFFF00000. Length 0 is separate because shifting 32 bits by
    // 32 is undefined.
    r.mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    r.network = ntohl(a.s_addr) & r.mask;
    return r;
}

TargetPolicy::TargetPolicy(const std::vector<std::string>& allowedRanges) {
    for (const auto& text : allowedRanges) {
        auto r = ParseIpv4Range(text);
        if (!r) throw std::runtime_error("bad address range \"" + text + "\"");
        m_allowed.push_back(*r);
    }
}

bool TargetPolicy::Allows(uint32_t address) const {
    // Must run first, so that a configured range overrides a refused one containing it.
    for (const auto& r : m_allowed) {
        if (r.Contains(address)) return true;
    }
    for (const auto& r : RefusedRanges()) {
        if (r.Contains(address)) {
            m_refused.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    }
    return true;
}

}  // namespace tarnwix::relay
