#pragma once
// The relays of a fleet that are up, as the fleet database knows them: each
// relay registers the address clients reach it by, whether it speaks TLS and
// its pin, and its capacity, and refreshes its load every few seconds; one
// that stops refreshing drops out, and one being stopped marks itself
// draining first. The entry server names the least-loaded live relay,
// counting what it has named since that relay's last refresh so that a burst
// of clients does not pile onto one.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnwix::relay {

class PgConnection;

struct LiveRelay {
    std::string address;  // "host:port" as clients reach it
    bool tls = false;
    std::string pin;
    int64_t capacity = 0;  // channels
    int64_t channels = 0;
    int64_t nodes = 0;
    int64_t bytesPerSecond = 0;
    int64_t refreshedMs = 0;  // by the database's clock
};

// A relay that has not refreshed for this long is not named any more.
inline constexpr int64_t kLiveRelayStaleMs = 10000;

// This relay's row. Blocking; throws DatabaseUnavailable or std::runtime_error.
class RelayRegistration {
public:
    RelayRegistration(PgConnection& db, LiveRelay self);

    // Writes the current load; `bytes` is the total moved since start.
    void Refresh(int64_t channels, int64_t nodes, uint64_t bytes);
    // The relay is being stopped: the entry server names it no more.
    void Drain();
    // The relay has stopped.
    void Remove();

private:
    PgConnection& m_db;
    LiveRelay m_self;
    std::atomic<bool> m_draining{false};  // set by the stopping thread
    uint64_t m_lastBytes = 0;
    int64_t m_lastMs = 0;  // by this relay's clock
};

// The live relays that are not draining. Blocking; throws.
std::vector<LiveRelay> LoadLiveRelays(PgConnection& db);

// The entry server's choice among the live relays. Thread-safe: the fleet's
// keeper updates it, page requests choose.
class LiveRelayChoice {
public:
    void Update(std::vector<LiveRelay> relays);
    // The relay with the least load for its capacity, counting the clients
    // named since its last refresh; none when no live relay has room.
    std::optional<LiveRelay> Choose();

private:
    struct Known {
        LiveRelay relay;
        int64_t named = 0;  // clients named since relay.refreshedMs
    };
    std::mutex m_lock;
    std::map<std::string, Known> m_relays;  // by address
};

}  // namespace tarnwix::relay
