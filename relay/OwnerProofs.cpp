/*
 * Makes and checks 16-byte proofs: four bytes of issue time, then twelve of MAC. Issue and Verify
 * share Mac, which builds the whole proof, so a change there to byte order or case folding
 * invalidates proofs already given out.
 */
#include "relay/OwnerProofs.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>

namespace tarnwix::relay {

namespace {
constexpr size_t kTimeBytes = 4;
constexpr size_t kMacBytes = OwnerProofs::kProofBytes - kTimeBytes;
// Clock difference between relays of one deployment that is tolerated.
constexpr int64_t kClockSkew = 300;
}  // namespace

OwnerProofs::OwnerProofs(const TicketKey& ticketKey, int64_t lifetimeSeconds) : m_lifetime(lifetimeSeconds) {
    // A key of its own, so that no proof can pass for a ticket or back.
    crypto_kdf_derive_from_key(m_key.data(), m_key.size(), 1, "ownerprf", ticketKey.data());
}

std::string OwnerProofs::Mac(uint32_t issued, const std::string& account) const {
    std::string message;
    // Lowest byte first, the order in which Verify reads it back: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) message.push_back(char((issued >> (8 * i)) & 0xFF));
    std::transform(account.begin(), account.end(), std::back_inserter(message),
                   [](unsigned char c) { return char(std::tolower(c)); });
    unsigned char mac[crypto_auth_BYTES];
    crypto_auth(mac, reinterpret_cast<const unsigned char*>(message.data()), message.size(), m_key.data());
    return std::string(message, 0, kTimeBytes) + std::string(reinterpret_cast<const char*>(mac), kMacBytes);
}

std::string OwnerProofs::Issue(const std::string& account, int64_t now) const { return Mac(uint32_t(now), account); }

bool OwnerProofs::Verify(std::string_view proof, const std::string& account, int64_t now) const {
    // The size must be checked first, as the loop and the comparison below read all 16 bytes.
    if (proof.size() != kProofBytes) return false;
    uint32_t issued = 0;
    for (size_t i = 0; i < kTimeBytes; ++i) issued |= uint32_t(uint8_t(proof[i])) << (8 * i);
    // With a lifetime of 60, a proof of second 1000 passes until 1059 and fails at 1060; one
    // stamped up to 300 seconds ahead still passes.
    if (issued > now + kClockSkew || now - int64_t(issued) >= m_lifetime) return false;
    const std::string expected = Mac(issued, account);
    return sodium_memcmp(expected.data(), proof.data(), kProofBytes) == 0;
}

}  // namespace tarnwix::relay
