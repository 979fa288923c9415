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
// attempt schedule; nodes that were open then end with a reset of their
// clients, and new nodes wait for the new session.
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
    // Reconnect attempt i (0..7) first sleeps i * i * reconnectStep.
    std::chrono::milliseconds reconnectStep{2000};
    // Bytes the relay sent that wait for local clients, across all nodes; at
    // this many the session stops reading the relay until clients take some.
    std::size_t backlogCap = 64u << 20;
    // Bytes of frames queued toward the relay, before nodes wait for room.
    std::size_t sendQueueBytes = 512u * 1024;
    std::uint32_t flowWindow = 512u * 1024;  // 0 offers no flow control
    bool offerEcho = true;
    bool offerWideIds = true;
    bool offerOwnerProof = true;
    bool offerLiveness = true;
    // The largest window per node that a node's window grows to while its
    // client takes data as fast as it comes; 0 keeps every window at
    // flowWindow. All nodes' growth together stays within backlogCap / 2.
    std::uint32_t largestWindow = 16u << 20;
    int echoTimeoutMs = 4000;
    // A close the relay does not answer frees its id after this long.
    std::chrono::milliseconds closeAnswerLimit{30000};
};

class TClientChannel : public TObject, public IRelayChannel {
public:
    // Everything runs on loop, whose thread the owner runs.
    TClientChannel(asio::io_context& loop, TChannelTimings timings = {});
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
    // A waiting reconnect makes its next attempt now.
    void HurryReconnect() override;
    // Tests the connection now (an echo when the relay answers them) and
    // reconnects at once when it is dead; blocks until that is known. Against
    // a relay without echoes a connection that carries no node is renewed,
    // one with nodes is left alone.
    TConnectionTest TestConnection() override;

    // ---- on the loop ----

    // A node whose open request has gone to the relay, after waiting up to
    // limit for a connection and a free node id. nullptr when the channel
    // does not run, or when no id became free in time (then one error line,
    // "Too many connections").
    asio::awaitable<std::shared_ptr<TChannelNode>> OpenNode(std::uint8_t kind, const std::string& host, int port,
                                                         std::chrono::milliseconds limit);
    bool Running() const { return m_running.load(); }
    // Bytes the relay sent that wait for local clients (the backlog).
    std::size_t BacklogBytes() const;

private:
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
    asio::awaitable<TConnectionTest> Test();
    // Replaces the connection at once (a test found it dead).
    asio::awaitable<TConnectionTest> Renew(const char* why);
    void StartSession(TAttempt attempt);
    void SessionEnded(const std::shared_ptr<TRelaySession>& session);
    void SetPhase(TPhase phase);
    // Sleeps for duration unless the run of generation ends or a hurry comes.
    asio::awaitable<bool> SleepWhileRunning(std::chrono::milliseconds duration, std::uint64_t generation);
    // Runs work on the loop and waits for it (never from the loop's thread).
    void OnLoop(asio::awaitable<void> work);
    TConnectionTest OnLoop(asio::awaitable<TConnectionTest> work);

    asio::io_context& m_loop;
    const TChannelTimings m_timings;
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
