#pragma once
// Turns the host text of an open request or a datagram into one IPv4 address
// (the first the resolver gives) and applies the target policy to it, so a
// name that resolves into a refused range is refused like the address itself.
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <cstdint>
#include <string>

#include "relay/TargetPolicy.h"

namespace tarnwix::relay {

struct ResolvedTarget {
    int32_t code = 0;  // 0, or the Windows Sockets failure number
    asio::ip::address_v4 address;
};

asio::awaitable<ResolvedTarget> ResolveTarget(const std::string& host, const TargetPolicy& policy);

}  // namespace tarnwix::relay
