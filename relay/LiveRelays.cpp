/*
 * Keeps one relay's row in the relays table current and reads back the rows of relays that may be
 * named. Refresh inserts or overwrites the row, Drain hides it from LoadLiveRelays, and Remove
 * deletes it. Freshness is both written and compared by the database's clock, so hosts whose
 * clocks differ still agree on it; the byte rate uses the local steady clock.
 */
#include "relay/LiveRelays.h"

#include <chrono>

#include "relay/PgConnection.h"

namespace tarnwix::relay {

namespace {

constexpr const char* kNowMs = "(extract(epoch from clock_timestamp()) * 1000)::bigint";

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

RelayRegistration::RelayRegistration(PgConnection& db, LiveRelay self) : m_db(db), m_self(std::move(self)) {}

void RelayRegistration::Refresh(int64_t channels, int64_t nodes, uint64_t bytes) {
    const int64_t now = SteadyMs();
    int64_t perSecond = 0;
    // The first call has no earlier sample and reports 0, as does a second call within the same
    // millisecond. Otherwise 5,000,000 more bytes over 2,500 ms give 2,000,000 per second. The
    // total must not go down between calls, because the subtraction is unsigned.
    if (m_lastMs != 0 && now > m_lastMs) perSecond = int64_t((bytes - m_lastBytes) * 1000 / uint64_t(now - m_lastMs));
    m_lastBytes = bytes;
    m_lastMs = now;
    // A relay that restarts with the same address takes its row over.
    m_db.Run(std::string("INSERT INTO relays(address, tls, pin, capacity, channels, nodes, bytes_per_second, draining,"
                         " refreshed_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, ") +
                 kNowMs +
                 ") ON CONFLICT (address) DO UPDATE SET tls = EXCLUDED.tls, pin = EXCLUDED.pin,"
                 " capacity = EXCLUDED.capacity, channels = EXCLUDED.channels, nodes = EXCLUDED.nodes,"
                 " bytes_per_second = EXCLUDED.bytes_per_second, draining = EXCLUDED.draining,"
                 " refreshed_ms = EXCLUDED.refreshed_ms",
             {m_self.address, m_self.tls ? "true" : "false", m_self.pin, std::to_string(m_self.capacity),
              std::to_string(channels), std::to_string(nodes), std::to_string(perSecond),
              m_draining ? "true" : "false"});
}

void RelayRegistration::Drain() {
    // Set before the UPDATE, so that a Refresh starting later writes draining as true and does not
    // put the relay back among the live ones.
    m_draining = true;
    m_db.Run("UPDATE relays SET draining = true WHERE address = $1", {m_self.address});
}

void RelayRegistration::Remove() { m_db.Run("DELETE FROM relays WHERE address = $1", {m_self.address}); }

std::vector<LiveRelay> LoadLiveRelays(PgConnection& db) {
    // The comparison is strict: a row refreshed exactly kLiveRelayStaleMs ago is already left out.
    const PgRows rows = db.Run(std::string("SELECT address, tls, pin, capacity, channels, nodes, bytes_per_second,"
                                           " refreshed_ms FROM relays WHERE NOT draining AND refreshed_ms > ") +
                                   kNowMs + " - $1",
                               {std::to_string(kLiveRelayStaleMs)});
    std::vector<LiveRelay> out;
    for (int i = 0; i < rows.Count(); ++i) {
        LiveRelay r;
        r.address = rows.Text(i, 0);
        r.tls = rows.Text(i, 1) == "t";
        r.pin = rows.Text(i, 2);
        r.capacity = rows.Int(i, 3);
        r.channels = rows.Int(i, 4);
        r.nodes = rows.Int(i, 5);
        r.bytesPerSecond = rows.Int(i, 6);
        r.refreshedMs = rows.Int(i, 7);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace tarnwix::relay
