#pragma once
// Owner proofs: what a relay gives a client at a good login so that the
// client's later password logins for that account are not slowed by the
// failures of others guessing at it. A proof is the time it was issued and a
// MAC over that time and the account (lower case) under a key derived from
// the deployment's ticket key: every relay of the deployment accepts it,
// after a restart too, and nothing needs to be stored.
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/TicketIssuer.h"

namespace tarnwix::relay {

class OwnerProofs {
public:
    static constexpr size_t kProofBytes = 16;

    OwnerProofs(const TicketKey& ticketKey, int64_t lifetimeSeconds);

    // A proof for the account issued at now (seconds since the epoch).
    std::string Issue(const std::string& account, int64_t now) const;
    // Whether the proof was issued for this account and has not expired at now.
    bool Verify(std::string_view proof, const std::string& account, int64_t now) const;

private:
    std::string Mac(uint32_t issued, const std::string& account) const;

    TicketKey m_key;  // derived from the ticket key, used for nothing else
    int64_t m_lifetime;
};

}  // namespace tarnwix::relay
