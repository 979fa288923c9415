#pragma once
// The ticket keys of a fleet, kept in its database: each has an id and the
// time it was made. The newest makes new tickets; when it nears the end of
// its turn, the first relay to notice makes the next one, and every relay
// loads it at its next refresh (or at once, when a ticket names a key it has
// not seen). Keys stay while a ticket made with them can still be valid.
// Blocking; throws DatabaseUnavailable or std::runtime_error.
#include <chrono>
#include <cstdint>
#include <mutex>

#include "relay/TicketIssuer.h"

namespace tarnwix::relay {

class PgConnection;

class FleetTicketKeys {
public:
    FleetTicketKeys(PgConnection& db, TicketKeyRing& ring, int64_t rotationSeconds, int64_t ticketLifetimeSeconds);

    // Makes the next key when the newest is near the end of its turn (or
    // there is none), drops keys no ticket can need, and loads the rest.
    void Refresh();
    // Makes a new key now, whatever the age of the newest; returns its id.
    uint32_t Rotate();
    // Loads the keys for a ticket that names `id`, at most once a second.
    void Fetch(uint32_t id);

    // The fleet's secret behind owner proofs, made by the first relay that asks.
    static TicketKey OwnerProofSecret(PgConnection& db);

private:
    void Load();

    PgConnection& m_db;
    TicketKeyRing& m_ring;
    const int64_t m_rotation;
    const int64_t m_keep;  // seconds a key is kept after it was made
    std::mutex m_fetchLock;
    std::chrono::steady_clock::time_point m_lastFetch{};
};

}  // namespace tarnwix::relay
