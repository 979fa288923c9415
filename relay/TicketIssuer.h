#pragma once
// Login tickets: opaque bytes that name an account, when they were issued and
// when they expire, authenticated under a key that every relay of one
// deployment shares, so that any of them accepts a ticket another issued.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnwix::relay {

using TicketKey = std::array<unsigned char, 32>;

// Reads the key file (64 hex digits, or 32 raw bytes); when it does not exist,
// creates it with a fresh random key, mode 0600 in a 0700 directory. Throws
// std::runtime_error naming the file; the key itself is never in a message.
TicketKey LoadOrCreateTicketKey(const std::string& path);

class TicketIssuer {
public:
    TicketIssuer(const TicketKey& key, int64_t lifetimeSeconds);

    // Ticket for the account issued at now (seconds since the epoch); empty when
    // the account is too long for a ticket to fit the client's login request.
    std::string Issue(const std::string& account, int64_t now) const;

    // The account a ticket names, when it is authentic and not expired at now.
    std::optional<std::string> Verify(const std::string& ticket, int64_t now) const;

private:
    TicketKey m_key;
    int64_t m_lifetime;
};

}  // namespace tarnwix::relay
