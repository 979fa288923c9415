// The one multiplexed channel to the relay, on the client's event loop.
//
// How a byte travels. A local program's connection is accepted by the local
// service (proxy/LocalService.h) on the loop; its handshake asks this channel
// for a node (OpenNode), which sends the open request through the current
// relay session (RelaySession.h). The session's writer coroutine writes every
// frame of every node to the relay connection (RelayStream.h: the socket, or
// the TLS session on it) in batches; its reader coroutine reads the relay's
// frames and hands each to its node (ChannelNode.h): the open result, data,
// grants, the end of data, the close. Data for a client with nothing queued
// goes to its socket as it arrives; what the socket cannot take waits in the
// node, and the node's pump writes it. The pump also reads the local socket,
// one frame's worth at a time as far as the relay's window allows, into the
// session's scratch space and makes the frame from it at once. Everything of
// it runs on the loop's one thread: no locks between the parts.
//
// The connection itself is made off the loop, on a set-up thread, because its
// route (the entry server's page, the HTTP proxy's tunnel through the system's
// HTTP client, the TLS handshake) and the login are blocking work of their
// own: TSSLConn opens the route, TLoginExchange logs in, and the logged-in
// socket (with its TLS session) is handed over to the loop. A lost connection
// is made again the same way, with the ticket of the last login, on the
// attempt schedule (ReconnectSchedule.h); nodes that were open then end with a
// reset of their clients, and new nodes wait for the new session.
//
// Outages. TCP carries a connection through an outage of its path by itself,
// so neither a change of the network nor a silent moment ends the channel: a
// test (TestConnection, SuspectConnection) first asks the kernel about the
// way to the relay. With no route there is nothing to test and nothing is
// replaced; the route's return is the next network event, which tests again.
// When the connection's own address is no longer the one this machine would
// send from, the connection is surely dead and is replaced at once (a ticket
// login, TLS resumption). Otherwise an echo decides, with a limit long enough
// for TCP's retransmissions to reach the relay again after an outage.
//
// Threads: the loop's thread (this class's coroutines, the sessions, the
// nodes, the local service), the set-up thread (one connection attempt at a
// time). Other threads (the window, tarnwixd, tests) only call the public
// operations marked thread-safe, which post to the loop.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "channel/ConnectionTest.h"
#include "channel/LoginExchange.h"
#include "channel/RelayChannel.h"
#include "common/Signal.h"
#include "common/TObject.h"
#include "conn/TlsSession.h"

namespace tarnwix {

class TChannelConn;
class TChannelNode;
class TRelaySession;

// The waits and bounds of the channel on the loop. The product uses the
// defaults; tests shorten them.
struct TChannelTimings {
    int loginReplyTimeoutMs = 60000;
    int logoutWaitMs = 15000;
    // Reconnect attempt i first sleeps i * i * reconnectStep, at most
    // reconnectCap; a network event starts the count over (ReconnectSchedule.h).
    std::chrono::milliseconds reconnectStep{2000};
    // Bytes the relay sent that wait for local clients, across all nodes; at
    // this many the session stops reading the relay until clients take some.
    std::size_t backlogCap = 64u << 20;
    // Bytes of frames queued toward the relay, before nodes wait for room.
    std::size_t sendQueueBytes = 512u * 1024;
    std::uint32_t flowWindow = 512u * 1024;  // 0 offers no flow control
    // Never more than this between attempts, however long the outage.
    std::chrono::milliseconds reconnectCap{30000};
    // A new connection that waits for a reconnect cuts its sleep short (after
    // an attempt that found no network), but never brings an attempt closer
    // than this to the last one: many waiting connections make no storm.
    std::chrono::milliseconds waitingHurryGap{1000};
    // A reconnect attempt whose TCP connect has waited this long lost its
    // first SYN (the path was down) and would try again only on the
    // kernel's growing schedule (1, 3, 7, 15, 31, 63 s): a network event or
    // a new connection that waits then starts it afresh, so that a network
    // that has come back is used at once.
    std::chrono::milliseconds stalledConnect{3000};
    bool offerEcho = true;
    bool offerWideIds = true;
    bool offerOwnerProof = true;
    bool offerLiveness = true;
    // The largest window per node that a node's window grows to while its
    // client takes data as fast as it comes; 0 keeps every window at
    // flowWindow. All nodes' growth together stays within backlogCap / 2.
    std::uint32_t largestWindow = 16u << 20;
    // The limit of a test's echo. After an outage TCP sends again only at its
    // next retransmission, whose back-off has grown meanwhile (doubling from
    // 200 ms: the retransmissions of a 20-second outage fall at about 6, 13
    // and 25 s), and the echo waits in the same byte stream behind what is
    // unacknowledged. So the first test after a test found no route waits up
    // to the liveness limit (a minute) when the login agreed on liveness;
    // other tests wait this long.
    int echoTimeoutMs = 20000;
    // A close the relay does not answer frees its id after this long.
    std::chrono::milliseconds closeAnswerLimit{30000};
};

// What the kernel says about the way from the connection's own address to its
// far end (the relay, or the HTTP proxy of a tunnel).
enum class TWayToRelay {
    Unknown,         // it cannot be told: the echo decides
    NoRoute,         // no route to the far end now
    AddressChanged,  // this machine would now send from another address
    Unchanged,
};
// local and peer are numeric addresses; called on the loop.
using WayToRelayCheck = std::function<TWayToRelay(const std::string& local, const std::string& peer)>;
// The kernel's answer (platform/RouteLookup.h).
TWayToRelay LookUpWayToRelay(const std::string& local, const std::string& peer);

class TClientChannel : public TObject, public IRelayChannel {
public:
    // Everything runs on loop, whose thread the owner runs. wayCheck (tests
    // give their own) tells a test of the connection about the network.
    TClientChannel(asio::io_context& loop, TChannelTimings timings = {}, WayToRelayCheck wayCheck = LookUpWayToRelay);
    ~TClientChannel() override;
    TClientChannel(const TClientChannel&) = delete;
    TClientChannel& operator=(const TClientChannel&) = delete;

    // ---- thread-safe (not on the loop's thread) ----

    // On: connect to the configured relay and log in, waiting until it is
    // done (failures go to the error log; IsActive tells the outcome). Off:
    // the nodes end, the logout goes, the connection closes once the relay
    // has closed it (or logoutWaitMs has passed); the ticket is forgotten.
    void Activate(bool on) override;
    bool IsActive() const override { return m_running.load(); }
    // An open in progress gives up at once (the program is quitting).
    void AbandonOpens() override;
    void CancelOpen() override;
    void SetAccount(std::string account, std::string password) override {
        m_login.SetAccount(std::move(account), std::move(password));
    }
    std::string Account() const override { return m_login.Account(); }
    std::string Password() const override { return m_login.Password(); }
    std::string LoginTicket() const override { return m_login.Ticket(); }
    int MemberLevel() const override { return m_login.MemberLevel(); }
    std::string LoginRefusal() const override { return m_login.Refusal(); }
    void SetRelayListHandler(std::function<void()> handler) override {
        m_login.SetRelayListHandler(std::move(handler));
    }
    // The numeric address of the far end of the current connection; empty
    // while there is none.
    std::string PeerAddress() const override;
    bool EchoAgreed() const override { return m_echoAgreed.load(); }
    // The relay's receive window per node that the current connection's
    // login agreed on; 0 without flow control.
    std::uint32_t PeerWindow() const { return m_peerWindow.load(); }
    // What the TLS handshake of the current connection found; none for a
    // plain connection, or while there is none.
    std::optional<TTlsInfo> TlsInfo() const;
    // The network changed: a waiting reconnect makes its next attempt now,
    // and its schedule starts over.
    void HurryReconnect() override;
    // Tests the connection now as the overview says (the way to the relay,
    // then an echo when the relay answers them) and reconnects at once when
    // it is dead; blocks until that is known. Against a relay without echoes
    // a connection that carries no node is renewed, one with nodes is left
    // alone. One test runs at a time: a call during a test takes its outcome.
    TConnectionTest TestConnection() override;

    // ---- on the loop ----

    // A node whose open request has gone to the relay, after waiting up to
    // limit for a connection and a free node id. nullptr when the channel
    // does not run, or when no id became free in time (then one error line,
    // "Too many connections").
    asio::awaitable<std::shared_ptr<TChannelNode>> OpenNode(std::uint8_t kind, const std::string& host, int port,
                                                         std::chrono::milliseconds limit);
    bool Running() const { return m_running.load(); }
    // A local request got no answer to its open in time: the connection is
    // tested now, unless a test runs already (a burst of such time-outs makes
    // one test).
    void SuspectConnection();
    // Bytes the relay sent that wait for local clients (the backlog).
    std::size_t BacklogBytes() const;

private:
    using Clock = std::chrono::steady_clock;
    enum class TPhase { Stopped, Connecting, Running, Reconnecting, LoggingOut };

    // One connection attempt, made on the set-up thread.
    struct TAttempt {
        std::unique_ptr<TChannelConn> conn;  // logged in; null when the attempt failed
        int code = 0;                        // the route's open code
        std::string failureText;             // what went wrong beyond the code
        TLoginExchange::TTerms terms;
        bool refused = false;  // the login raised (refused, or the reply unreadable)
    };
    TAttempt ConnectAndLogIn();
    asio::awaitable<TAttempt> Attempt();
    void CancelConnecting();
    asio::awaitable<void> Start();
    asio::awaitable<void> Stop();
    // Makes the connection again on the attempt schedule while the run of
    // generation goes on.
    asio::awaitable<void> Reconnect(std::uint64_t generation);
    // Starts a reconnect unless one runs, a connection is there, or the
    // channel is off.
    void StartReconnect();
    // Ends the attempt under way when its connect has stalled
    // (stalledConnect); the reconnect then makes a fresh one.
    void CutStalledAttempt();
    asio::awaitable<TConnectionTest> Test();
    // Runs one test; m_testing is set by the caller and cleared here.
    asio::awaitable<TConnectionTest> TestOnce();
    asio::awaitable<TConnectionTest> Examine();
    // Replaces the connection at once (a test found it dead).
    asio::awaitable<TConnectionTest> Renew(const char* why);
    void StartSession(TAttempt attempt);
    void SessionEnded(const std::shared_ptr<TRelaySession>& session);
    void SetPhase(TPhase phase);
    // Sleeps for duration unless the run of generation ends or a hurry comes
    // (or a connection waits, after an attempt that found no network).
    asio::awaitable<bool> SleepWhileRunning(std::chrono::milliseconds duration, std::uint64_t generation);
    // Runs work on the loop and waits for it (never from the loop's thread).
    void OnLoop(asio::awaitable<void> work);
    TConnectionTest OnLoop(asio::awaitable<TConnectionTest> work);

    asio::io_context& m_loop;
    const TChannelTimings m_timings;
    const WayToRelayCheck m_wayCheck;
    TLoginExchange m_login;
    asio::thread_pool m_setup{1};

    // The loop's own.
    TPhase m_phase = TPhase::Stopped;
    std::uint64_t m_generation = 0;  // one per start and stop
    std::shared_ptr<TRelaySession> m_session;
    bool m_reconnecting = false;
    int m_attempts = 0;  // attempts under way on the set-up thread
    Signal m_sessionChanged;  // a session came or went, or the phase changed
    Signal m_hurry;           // cuts a reconnect's sleep short
    bool m_hurried = false;   // a hurry that no sleep has taken yet
    bool m_routeWasGone = false;  // a test found no route; the next one waits longer
    bool m_startOver = false;  // a network event that the schedule has not taken yet
    bool m_connectionWaits = false;   // a new connection waits for the reconnect
    bool m_lastFoundNoNetwork = false;  // the reconnect's last attempt failed for lack of a network
    Clock::time_point m_lastAttemptEnd{};
    Clock::time_point m_attemptStart{};
    bool m_attemptCut = false;  // CutStalledAttempt ended the attempt under way
    std::string m_localAddress;  // of the current session's socket, numeric
    bool m_testing = false;      // a test runs
    TConnectionTest m_lastTest = TConnectionTest::NotRunning;

    // Read by other threads.
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_echoAgreed{false};
    std::atomic<std::uint32_t> m_peerWindow{0};
    mutable std::mutex m_peerLock;  // m_peerAddress, m_tlsInfo and m_connecting
    std::string m_peerAddress;
    std::optional<TTlsInfo> m_tlsInfo;
    // The connection being made on the set-up thread, so that AbandonOpens
    // reaches it.
    TChannelConn* m_connecting = nullptr;
    std::atomic<bool> m_abandoned{false};
};

}  // namespace tarnwix
