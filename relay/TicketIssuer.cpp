/*
 * Keeps the login ticket keys and makes and checks the tickets signed with them. A key comes
 * either from a file, which the first start creates, or from a ring that the fleet's code refills
 * while logins read it. Issuing signs with the ring's newest key. Checking picks the key first,
 * then compares the MAC, and believes the times and the account only after that. Both directions
 * must agree on the byte layout, which depends on whether tickets carry a key id.
 */
#include "relay/TicketIssuer.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarnwix::relay {

namespace {

// Version 1: version, issued, expires, account, MAC under the one key.
// Version 2: version, key id, issued, expires, account, MAC under that key.
constexpr unsigned char kSingleKeyVersion = 1;
constexpr unsigned char kNumberedKeyVersion = 2;
// The client sends the ticket as tag 12 of a login body that must stay below
// 240 bytes: two bytes of field header leave 237 for the ticket.
constexpr size_t kMaxTicket = 237;
// Clock difference between relays of one deployment that is tolerated.
constexpr int64_t kClockSkew = 300;

// Low byte first on every platform: 0x01020304 is stored as 04 03 02 01.
void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}
// The caller must have checked that four bytes exist at this offset. The cast to uint8_t keeps
// bytes from 0x80 up from being sign-extended over the higher ones.
uint32_t GetU32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(s[at + i])) << (8 * i);
    return v;
}

// Exactly 32 bytes are taken as a raw key before any trimming, since a raw key may end in a byte
// that looks like a newline. Otherwise 64 hex digits must remain once trailing blanks and line
// ends are removed.
std::optional<TicketKey> ParseKey(const std::string& content) {
    TicketKey key{};
    if (content.size() == key.size()) {
        std::memcpy(key.data(), content.data(), key.size());
        return key;
    }
    std::string hex = content;
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
    size_t len = 0;
    if (hex.size() == 2 * key.size() &&
        sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &len, nullptr) == 0 &&
        len == key.size()) {
        return key;
    }
    return std::nullopt;
}

}  // namespace

TicketKey LoadOrCreateTicketKey(const std::string& path) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            auto key = ParseKey(ss.str());
            // A file that does not parse stops the start instead of being replaced, because a new
            // key would invalidate the tickets already issued.
            if (!key) throw std::runtime_error(path + ": not a ticket key (64 hex digits expected)");
            return *key;
        }
    }
    const std::filesystem::path file(path);
    if (file.has_parent_path()) {
        std::error_code ec;
        // Only a folder made here is narrowed to its owner: an existing one (/tmp,
        // a shared config folder) keeps the mode its owner chose.
        const bool created = std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) throw std::runtime_error(file.parent_path().string() + ": " + ec.message());
        if (created) ::chmod(file.parent_path().c_str(), 0700);
    }
    TicketKey key{};
    crypto_auth_keygen(key.data());
    char hex[2 * 32 + 1];
    sodium_bin2hex(hex, sizeof hex, key.data(), key.size());
    std::string text = std::string(hex) + "\n";
    sodium_memzero(hex, sizeof hex);
    // O_EXCL lets only one of several starting relays create the file, so they cannot overwrite
    // each other's key.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return LoadOrCreateTicketKey(path);  // another relay created it meanwhile
        throw std::runtime_error(path + ": " + std::strerror(errno));
    }
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // Wiped before the result is looked at, so the hex text is cleared on failure too.
    sodium_memzero(text.data(), text.size());
    ::close(fd);
    if (!written) throw std::runtime_error(path + ": could not write the ticket key");
    return key;
}

// The swap happens under the lock, so a reader sees the old set or the new one, never a mixture.
// Ids missing from the new list are gone, and of two entries with one id the later wins.
void TicketKeyRing::Replace(std::vector<Entry> keys) {
    if (keys.empty()) return;
    std::lock_guard lock(m_lock);
    m_keys.clear();
    for (Entry& e : keys) m_keys[e.id] = e;
}

// The map is ordered by id, so its last entry is the newest. It is returned as a copy that stays
// valid after the lock is released.
std::optional<TicketKeyRing::Entry> TicketKeyRing::Newest() const {
    std::lock_guard lock(m_lock);
    if (m_keys.empty()) return std::nullopt;
    return m_keys.rbegin()->second;
}

std::optional<TicketKey> TicketKeyRing::Find(uint32_t id) const {
    std::lock_guard lock(m_lock);
    const auto it = m_keys.find(id);
    if (it == m_keys.end()) return std::nullopt;
    return it->second.key;
}

TicketIssuer::TicketIssuer(const TicketKey& key, int64_t lifetimeSeconds)
    : m_ring(m_ownRing), m_numbered(false), m_lifetime(lifetimeSeconds) {
    m_ownRing.Replace({{0, key, 0}});
}

TicketIssuer::TicketIssuer(TicketKeyRing& ring, int64_t lifetimeSeconds, std::function<void(uint32_t id)> fetch)
    : m_ring(ring), m_numbered(true), m_lifetime(lifetimeSeconds), m_fetch(std::move(fetch)) {}

std::optional<TicketKey> TicketIssuer::KeyFor(uint32_t id) const {
    if (auto key = m_ring.Find(id)) return key;
    // Only a key newer than every known one can have been made since the
    // last refresh; an older unknown id is forged or long gone.
    const auto newest = m_ring.Newest();
    // With newest id 5, an unknown id 4 is refused at once, while 6 leads to one fetch and a
    // second look. An empty ring fetches for any id.
    if (!m_fetch || (newest && id <= newest->id)) return std::nullopt;
    m_fetch(id);
    return m_ring.Find(id);
}

std::string TicketIssuer::Issue(const std::string& account, int64_t now) const {
    const auto key = m_ring.Newest();
    if (!key) return {};
    const size_t header = m_numbered ? 1 + 4 + 4 + 4 : 1 + 4 + 4;
    // With the 32-byte MAC, an account may have 192 bytes when the ticket names its key (237 - 13
    // - 32) and 196 when it does not.
    if (header + account.size() + crypto_auth_BYTES > kMaxTicket) return {};
    std::string ticket(1, char(m_numbered ? kNumberedKeyVersion : kSingleKeyVersion));
    if (m_numbered) PutU32(ticket, key->id);
    PutU32(ticket, uint32_t(now));
    PutU32(ticket, uint32_t(now + m_lifetime));
    ticket += account;
    unsigned char mac[crypto_auth_BYTES];
    // The MAC covers everything before it, including version and key id, so none of these can be
    // changed separately.
    crypto_auth(mac, reinterpret_cast<const unsigned char*>(ticket.data()), ticket.size(), key->key.data());
    ticket.append(reinterpret_cast<const char*>(mac), sizeof mac);
    return ticket;
}

std::optional<std::string> TicketIssuer::Verify(const std::string& ticket, int64_t now) const {
    const size_t header = m_numbered ? 1 + 4 + 4 + 4 : 1 + 4 + 4;
    // This check comes first because the fixed offsets read below rely on it. It also demands at
    // least one byte of account.
    if (ticket.size() <= header + crypto_auth_BYTES || ticket.size() > kMaxTicket) return std::nullopt;
    if (uint8_t(ticket[0]) != (m_numbered ? kNumberedKeyVersion : kSingleKeyVersion)) return std::nullopt;
    const size_t times = m_numbered ? 5 : 1;
    const auto key = KeyFor(m_numbered ? GetU32(ticket, 1) : 0);
    if (!key) return std::nullopt;
    const size_t signedLength = ticket.size() - crypto_auth_BYTES;
    if (crypto_auth_verify(reinterpret_cast<const unsigned char*>(ticket.data()) + signedLength,
                           reinterpret_cast<const unsigned char*>(ticket.data()), signedLength, key->data()) != 0) {
        return std::nullopt;
    }
    const int64_t issued = GetU32(ticket, times);
    const int64_t expires = GetU32(ticket, times + 4);
    // A ticket issued at 1000 for 600 seconds passes at 1599 and fails at 1600. A relay whose
    // clock still shows 700 accepts it, one at 699 does not.
    if (now >= expires || issued > now + kClockSkew) return std::nullopt;
    return ticket.substr(header, signedLength - header);
}

}  // namespace tarnwix::relay
