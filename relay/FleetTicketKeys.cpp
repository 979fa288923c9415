#include "relay/FleetTicketKeys.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "relay/PgConnection.h"

namespace tarnwix::relay {

namespace {

constexpr const char* kNow = "extract(epoch from now())::bigint";
// Clock differences between relays, and a ticket issued just before its key
// was replaced: a key is kept this much longer than a ticket could need it.
constexpr int64_t kKeepMargin = 600;

TicketKey RandomKey() {
    TicketKey key{};
    crypto_auth_keygen(key.data());
    return key;
}

TicketKey KeyFromBytes(const std::string& bytes) {
    TicketKey key{};
    if (bytes.size() != key.size()) throw std::runtime_error("database: a ticket key of the wrong size");
    std::memcpy(key.data(), bytes.data(), key.size());
    return key;
}

std::string Bytes(const TicketKey& key) { return std::string(reinterpret_cast<const char*>(key.data()), key.size()); }

}  // namespace

FleetTicketKeys::FleetTicketKeys(PgConnection& db, TicketKeyRing& ring, int64_t rotationSeconds,
                                 int64_t ticketLifetimeSeconds)
    : m_db(db), m_ring(ring), m_rotation(rotationSeconds), m_keep(rotationSeconds + ticketLifetimeSeconds + kKeepMargin) {}

void FleetTicketKeys::Refresh() {
    // The next key is made a tenth of a turn early, so that every relay has
    // loaded it before the first ticket names it. Two relays that make one
    // at the same moment make two keys: both are kept, the newer is used.
    const int64_t early = m_rotation / 10;
    m_db.Run(std::string("INSERT INTO ticket_keys(secret, created_at) SELECT $1, ") + kNow +
                 " WHERE NOT EXISTS (SELECT 1 FROM ticket_keys WHERE created_at > " + kNow + " - $2)",
             {PgConnection::BytesParam(Bytes(RandomKey())), std::to_string(m_rotation - early)});
    m_db.Run(std::string("DELETE FROM ticket_keys WHERE created_at < ") + kNow + " - $1", {std::to_string(m_keep)});
    Load();
}

uint32_t FleetTicketKeys::Rotate() {
    const PgRows rows = m_db.Run(std::string("INSERT INTO ticket_keys(secret, created_at) VALUES ($1, ") + kNow +
                                     ") RETURNING id",
                                 {PgConnection::BytesParam(Bytes(RandomKey()))});
    return uint32_t(rows.Int(0, 0));
}

void FleetTicketKeys::Fetch(uint32_t) {
    // Forged tickets may name any id: they cost the database one query a second at most.
    {
        std::lock_guard lock(m_fetchLock);
        const auto now = std::chrono::steady_clock::now();
        if (now - m_lastFetch < std::chrono::seconds(1)) return;
        m_lastFetch = now;
    }
    Load();
}

void FleetTicketKeys::Load() {
    const PgRows rows = m_db.Run(std::string("SELECT id, secret, created_at FROM ticket_keys WHERE created_at >= ") +
                                     kNow + " - $1 ORDER BY id",
                                 {std::to_string(m_keep)});
    std::vector<TicketKeyRing::Entry> keys;
    for (int i = 0; i < rows.Count(); ++i) {
        keys.push_back({uint32_t(rows.Int(i, 0)), KeyFromBytes(rows.Bytes(i, 1)), rows.Int(i, 2)});
    }
    m_ring.Replace(std::move(keys));
}

TicketKey FleetTicketKeys::OwnerProofSecret(PgConnection& db) {
    db.Run("INSERT INTO fleet_secrets(name, secret) VALUES ('owner_proofs', $1) ON CONFLICT DO NOTHING",
           {PgConnection::BytesParam(Bytes(RandomKey()))});
    return KeyFromBytes(db.Run("SELECT secret FROM fleet_secrets WHERE name = 'owner_proofs'").Bytes(0, 0));
}

}  // namespace tarnwix::relay
