// Asks the kernel which route it would take to one address (RTM_GETROUTE on
// a routing netlink socket), for the network watcher's "did the way to the
// relay change" test.
#pragma once

#include <optional>
#include <string>

namespace tarnwix {

// A text that describes the route to the numeric IPv4 or IPv6 address: the
// routing table's entry that matches it (prefix, type, table, metric) and the
// path taken (interface, gateway, source address). Two lookups give the same
// text exactly when the kernel would send the same way from the same source.
// "unreachable ..." when the kernel has no route; nullopt when address is
// empty or not numeric, or routing netlink is not available.
std::optional<std::string> RouteFingerprint(const std::string& address);

// The address this machine would send from toward a numeric IPv4 or IPv6
// address now, as the kernel chooses it for a new connection.
struct TRouteSource {
    bool reachable = false;  // false: the kernel has no route there
    std::string address;     // numeric; empty when not reachable
};
// nullopt when address is not numeric or the kernel's answer is none of the
// above.
std::optional<TRouteSource> SourceToward(const std::string& address);

}  // namespace tarnwix
