// The one multiplexed channel to the relay, on the client's event loop.
//
// How a byte travels. A local program's connection is accepted by the local
// service (proxy/LocalService.h) on the loop; its handshake asks this channel
// for a node (OpenNode), which sends the open request through the current
// relay session (RelaySession.h). The session's writer coroutine writes every
// frame of every node to the relay connection (RelayStream.h: the socket, or
// the TLS session on it) in batches; its reader coroutine reads the relay's
// frames and hands each to its node (LoopNode.h): the open result, data,
// grants, the end of data, the close. The node's pump writes the relay's data
// to the local socket and reads the local socket into data frames, as far as
// the relay's window allows. Everything of it runs on the loop's one thread:
// no locks between the parts.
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
#include <string>

#include "channel/LoginExchange.h"
#include "common/Signal.h"
#include "common/TObject.h"

namespace tarnwix {

class TChannelConn;
class TLoopNode;
class TRelaySession;

// The waits and bounds of the channel on the loop. The product uses the
// defaults; tests shorten them.
struct TLoopChannelTimings {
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
    int echoTimeoutMs = 4000;
    // A close the relay does not answer frees its id after this long.
    std::chrono::milliseconds closeAnswerLimit{30000};
};

class TLoopChannel : public TObject {
public:
    // Everything runs on loop, whose thread the owner runs.
    TLoopChannel(asio::io_context& loop, TLoopChannelTimings timings = {});
    ~TLoopChannel() override;
    TLoopChannel(const TLoopChannel&) = delete;
    TLoopChannel& operator=(const TLoopChannel&) = delete;
    // Error lines of the channel carry its established origin tag.
    std::string ClassName() const override { return "TClientChannel"; }

    // ---- thread-safe (not on the loop's thread) ----

    // On: connect to the configured relay and log in, waiting until it is
    // done (failures go to the error log; IsActive tells the outcome). Off:
    // the nodes end, the logout goes, the connection closes once the relay
    // has closed it (or logoutWaitMs has passed); the ticket is forgotten.
    void Activate(bool on);
    bool IsActive() const { return m_running.load(); }
    // An open in progress gives up at once (the program is quitting).
    void AbandonOpens();
    void SetAccount(std::string account, std::string password) {
        m_login.SetAccount(std::move(account), std::move(password));
    }
    std::string Account() const { return m_login.Account(); }
    std::string Password() const { return m_login.Password(); }
    std::string LoginTicket() const { return m_login.Ticket(); }
    int MemberLevel() const { return m_login.MemberLevel(); }
    void SetRelayListHandler(std::function<void()> handler) { m_login.SetRelayListHandler(std::move(handler)); }
    // The numeric address of the far end of the current connection; empty
    // while there is none.
    std::string PeerAddress() const;
    bool EchoAgreed() const { return m_echoAgreed.load(); }
    // A waiting reconnect makes its next attempt now.
    void HurryReconnect();
    // Tests the connection now (an echo when the relay answers them) and
    // reconnects at once when it is dead; blocks until that is known.
    enum class TTest { NotRunning, Alive, Untested, Reconnected, ReconnectFailed };
    TTest TestConnection();
    // Nodes open now, and the most the current connection allows.
    std::size_t OpenNodes() const { return m_openNodes.load(); }

    // ---- on the loop ----

    // A node whose open request has gone to the relay, after waiting up to
    // limit for a connection and a free node id. nullptr when the channel
    // does not run, or when no id became free in time (then one error line,
    // "Too many connections").
    asio::awaitable<std::shared_ptr<TLoopNode>> OpenNode(std::uint8_t kind, const std::string& host, int port,
                                                         std::chrono::milliseconds limit);
    bool Running() const { return m_running.load(); }

private:
    enum class TPhase { Stopped, Connecting, Running, Reconnecting, LoggingOut };

    // The connection attempt on the set-up thread: a logged-in connection, or
    // null (the failure logged). Raises what the login raises.
    std::unique_ptr<TChannelConn> ConnectAndLogIn(int& code, TLoginExchange::TTerms& terms);
    asio::awaitable<bool> Connect(bool firstStart);
    asio::awaitable<void> Start(std::function<void()> done);
    asio::awaitable<void> Stop(std::function<void()> done);
    asio::awaitable<void> Reconnect();
    void SessionEnded(TRelaySession& session);
    void StartSession(std::unique_ptr<TChannelConn> conn, const TLoginExchange::TTerms& terms);
    template <class F>
    void RunOnLoopAndWait(F&& work);

    asio::io_context& m_loop;
    const TLoopChannelTimings m_timings;
    TLoginExchange m_login;
    asio::thread_pool m_setup{1};

    // The loop's own.
    TPhase m_phase = TPhase::Stopped;
    std::shared_ptr<TRelaySession> m_session;
    Signal m_sessionChanged;  // a session came or went, or the phase changed
    Signal m_hurry;           // cuts a reconnect's sleep short

    // Read by other threads.
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_echoAgreed{false};
    std::atomic<std::size_t> m_openNodes{0};
    mutable std::mutex m_peerLock;  // m_peerAddress only
    std::string m_peerAddress;
    // The connection being made on the set-up thread, so that AbandonOpens
    // can reach it; guarded by m_peerLock.
    TChannelConn* m_connecting = nullptr;
    std::atomic<bool> m_abandoned{false};
};

}  // namespace tarnwix
