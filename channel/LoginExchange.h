// The login exchange on a freshly opened relay connection, and the values it
// uses and keeps: the account and password of the account dialog, the ticket
// that the last login brought (a reconnect logs in with it), the owner proof
// that the relay gave the account (later full logins show it, so that others
// guessing at the account do not slow its owner; kept when the channel stops,
// dropped when the account changes; never logged or shown), the member level.
// It knows the connection only as something to write to, read from and open
// again (a redirect, a refused ticket); it never calls up into the channel.
#pragma once

#include "common/ChannelWire.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace tarnwix {

class TChannelConn;
class TObject;

// What a login offers beyond the plain channel (common/ChannelWire.h).
struct TLoginOffers {
    std::uint32_t flowWindow = 0;  // the receive window per node; 0 offers no flow control
    bool echo = false;
    bool wideIds = false;     // node ids beyond 63
    bool ownerProof = false;  // asks for and shows an owner proof
    bool liveness = false;    // signs of life on an idle channel, both ways
    // The largest window per node this side grows to; 0 offers no growing
    // windows (nor does a login without flow control).
    std::uint32_t largestWindow = 0;
};

class TLoginExchange {
public:
    // reporter: the object whose error lines these are.
    TLoginExchange(const TObject& reporter, int replyTimeoutMs, TLoginOffers offers);

    // What a login agreed on beyond the plain channel.
    struct TTerms {
        std::uint32_t peerWindow = 0;  // the relay's receive window per node; 0: no flow control
        bool echo = false;             // the relay answers echoes
        // The relay takes node ids beyond 63 and holds at most maxNodes at
        // once; without them, ids run 1..63.
        bool wideIds = false;
        std::uint16_t maxNodes = wire::MaxNodeId;
        // Seconds of silence after which either side asks for a sign of
        // life; 0: the relay does not take part.
        int idleSeconds = 0;
        // Both sides may grow their windows: the relay up to this; 0: off.
        std::uint32_t peerLargestWindow = 0;
    };
    // Runs the login on an open connection, following a redirect to the
    // relay it names and answering a refused ticket with a full login on a
    // fresh connection (both open conn again). Returns what the login agreed
    // on; nothing at once when conn is not open. Failures and refusals are
    // raised with their error line. An account that fits the login only
    // without the offers logs in without them.
    TTerms Run(TChannelConn& conn);

    void SetAccount(std::string account, std::string password);
    std::string Account() const;
    std::string Password() const;
    std::string Ticket() const;
    void ForgetTicket();
    int MemberLevel() const { return m_memberLevel; }
    // The relay's text when it refused the account and password at the last
    // full login ("Account or password incorrect"); empty after any other end.
    std::string Refusal() const;
    // Called after a login reply brought a new relay list, on the thread that
    // logs in.
    void SetRelayListHandler(std::function<void()> handler);

private:
    const TObject& m_reporter;
    const int m_replyTimeoutMs;
    const TLoginOffers m_offers;

    mutable std::mutex m_lock;  // m_ticket, m_ownerProof, m_account, m_password, m_relayListHandler, m_refusal
    std::string m_ticket;
    std::string m_ownerProof;  // for m_account; empty until a relay gave one
    std::string m_account;
    std::string m_password;
    std::function<void()> m_relayListHandler;
    std::string m_refusal;
    std::atomic<int> m_memberLevel{0};
};

}  // namespace tarnwix
