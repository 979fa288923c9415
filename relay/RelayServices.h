#pragma once
// What every channel session of one relay process shares: the configuration,
// the target policy, the login judge, the owner proofs, the pool that runs
// password checks and database calls off the network threads, the fleet's
// failure counts and the operators' metrics. All of it is read-only after start-up except the
// channel count, which is atomic, and the login guard, which locks itself.
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstddef>

#include "relay/Authenticator.h"
#include "relay/FleetLoginFailures.h"
#include "relay/LoginGuard.h"
#include "relay/OwnerProofs.h"
#include "relay/RelayConfig.h"
#include "relay/RelayMetrics.h"
#include "relay/TargetPolicy.h"

namespace tarnwix::relay {

struct RelayServices {
    const RelayConfig& config;
    const TargetPolicy& policy;
    const Authenticator& authenticator;
    asio::thread_pool& loginPool;
    LoginGuard& loginGuard;
    const OwnerProofs& ownerProofs;
    std::atomic<size_t> channels{0};
    RelayMetrics metrics;
    // The fleet's shared failure counts; null for a relay on its own.
    FleetLoginFailures* fleetFailures = nullptr;
};

}  // namespace tarnwix::relay
