#pragma once
// Login tickets: opaque bytes that name an account, when they were issued and
// when they expire, authenticated under a key that every relay of one
// deployment shares, so that any of them accepts a ticket another issued.
// One relay has one key from a file; a fleet has numbered keys in its
// database, a new one now and then, and its tickets name the key they were
// made with so that tickets of older keys stay good for their lifetime.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnwix::relay {

using TicketKey = std::array<unsigned char, 32>;

// Reads the key file (64 hex digits, or 32 raw bytes); when it does not exist,
// creates it with a fresh random key, mode 0600 in a 0700 directory. Throws
// std::runtime_error naming the file; the key itself is never in a message.
TicketKey LoadOrCreateTicketKey(const std::string& path);

// The keys a relay knows, by id; the newest makes new tickets. Thread-safe:
// logins read it while the fleet's keeper replaces it.
class TicketKeyRing {
public:
    struct Entry {
        uint32_t id = 0;
        TicketKey key{};
        int64_t created = 0;  // seconds since the epoch
    };
    // Replaces what is known with these keys (none is a no-op).
    void Replace(std::vector<Entry> keys);
    std::optional<Entry> Newest() const;
    std::optional<TicketKey> Find(uint32_t id) const;

private:
    mutable std::mutex m_lock;
    std::map<uint32_t, Entry> m_keys;
};

class TicketIssuer {
public:
    // One key of a file: tickets name no key.
    TicketIssuer(const TicketKey& key, int64_t lifetimeSeconds);
    // The keys of a fleet. `fetch` is asked for a key that the ring does not
    // know yet (another relay made it a moment ago); it may block and throw.
    TicketIssuer(TicketKeyRing& ring, int64_t lifetimeSeconds, std::function<void(uint32_t id)> fetch);

    // Ticket for the account issued at now (seconds since the epoch); empty when
    // the account is too long for a ticket to fit the client's login request.
    std::string Issue(const std::string& account, int64_t now) const;

    // The account a ticket names, when it is authentic and not expired at now.
    std::optional<std::string> Verify(const std::string& ticket, int64_t now) const;

private:
    std::optional<TicketKey> KeyFor(uint32_t id) const;

    TicketKeyRing m_ownRing;  // the file's one key, as id 0
    TicketKeyRing& m_ring;
    const bool m_numbered;  // tickets name their key
    int64_t m_lifetime;
    std::function<void(uint32_t)> m_fetch;
};

}  // namespace tarnwix::relay
