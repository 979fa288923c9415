#pragma once
// Failed password logins counted by the whole fleet in its database, by
// address and by account, under the same rules as the relay's own login
// guard: a guesser who spreads over many relays gets no more free attempts
// than on one. The guard stays in front (its waits and its few check slots),
// so only logins that reach a password check ever ask the database.
// Blocking; throws DatabaseUnavailable or std::runtime_error.
#include <chrono>
#include <string>

#include "relay/LoginGuard.h"

namespace tarnwix::relay {

class PgConnection;

class FleetLoginFailures {
public:
    FleetLoginFailures(PgConnection& db, const LoginGuardLimits& limits);

    // How long a password login from `address` for `account` still waits;
    // `accountCounts` is false for a known address or a proven owner.
    std::chrono::milliseconds DelayFor(const std::string& address, const std::string& account, bool accountCounts);
    // The outcome of a password login: a failure counts for the address and
    // the account, a success clears both.
    void Record(const std::string& address, const std::string& account, bool accepted);
    // Drops the counts that have been quiet long enough to be forgotten.
    void ForgetQuiet();

private:
    PgConnection& m_db;
    const LoginGuardLimits m_limits;
};

}  // namespace tarnwix::relay
