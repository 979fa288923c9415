// The local proxy service on the client's event loop: the SOCKS4/4a/5 port,
// the HTTP proxy port and one port per port mapping. An accept coroutine per
// port takes the connections; each connection is one coroutine of its own
// that reads the client's request in the way its local port calls for, asks
// the channel (channel/ClientChannel.h) for a node to the target, writes the
// protocol's reply, and hands the client's socket to the node's pump. A
// SOCKS5 UDP association carries datagrams instead (UdpAssociation.h).
//
// Threads: everything of a running service happens on the loop's one thread
// and takes no lock. The settings, Start and Stop, and the counters are for
// other threads (the window, tarnwixd, tests); Start and Stop are called from
// one thread at a time.
#pragma once

#include <netinet/in.h>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/Signal.h"
#include "common/TObject.h"
#include "proxy/ProxyServer.h"
#include "proxy/ServiceTypes.h"
#include "proxy/TargetPublisher.h"

namespace tarnwix {

class TClientReader;
class TClientChannel;
class TChannelNode;

// The settings of the service. The loop serves a run with the copy it took
// when the run started; changes take effect at the next start.
struct TServiceSetup {
    int socksPort = 1080;
    int httpPort = 8080;
    bool localConnectOnly = true;
    std::vector<PortMapping> mappings;
    // The listening ports in the order they open: the SOCKS and HTTP ports
    // (added at each start when missing) and the mappings' ports.
    std::vector<int> bindings;
    HandshakeTimes times;
    // The most connections served at once; one accepted beyond them is
    // closed at once with an error line (at most one line a second), so
    // that idle clients cannot exhaust the process's descriptors.
    int maxConnections = 10000;
};

// One open local connection as a connections window shows it.
struct TConnectionInfo {
    std::uint64_t id = 0;        // stable for the connection's life, never reused
    std::string client;          // the local program's address and port, "127.0.0.1:50312"
    int localPort = 0;           // the service port it reached
    std::string service;         // "SOCKS", "HTTP" or "Mapping"
    std::string target;          // "host:port" once its request is read; empty before
    std::uint64_t bytesSent = 0;      // toward the relay
    std::uint64_t bytesReceived = 0;  // from the relay
    std::chrono::system_clock::time_point started;
};

class TLocalService : public TObject, public IProxyServer {
public:
    // The service runs on loop, whose thread the owner runs for as long as
    // the service lives. Created stopped.
    TLocalService(asio::io_context& loop, TClientChannel& channel);
    // Stops the service when the loop still runs; a service is stopped before
    // its loop ends.
    ~TLocalService() override;
    TLocalService(const TLocalService&) = delete;
    TLocalService& operator=(const TLocalService&) = delete;
    // Error lines of the service carry its established origin tag, "[Socks]".
    std::string ClassName() const override { return "TSocksIntf"; }

    // ---- thread-safe ----

    // Tests the SOCKS and the HTTP port and reports each one that another
    // program holds through the port-busy notice (on the calling thread),
    // then opens a listener per port and starts accepting. Throws
    // std::system_error when a listener cannot be opened; nothing stays open
    // then. Waits until the listeners are open (on the loop's own thread it
    // does so at once). Nothing happens when the service runs.
    void Start();
    // Closes the listeners and ends every accepted connection; waits until
    // their coroutines have ended, except when called on the loop's thread
    // (they end there as soon as the caller returns to the loop).
    void Stop();
    bool Active() const override { return m_active.load(); }
    void SetActive(bool active) override {
        if (active) {
            Start();
        } else {
            Stop();
        }
    }

    int SocksPort() const override;
    int HttpPort() const override;
    // Changes a port; the new listener opens at the next start (the old
    // port's listener is no longer opened).
    void SetSocksPort(int port) override;
    void SetHttpPort(int port) override;
    void SetLocalConnectOnly(bool on) override;
    bool LocalConnectOnly() const override;
    std::vector<PortMapping> Mappings() const override;
    void SetMappings(std::vector<PortMapping> mappings) override;
    // The listening ports (a mapping's port is added with the mapping).
    std::vector<int> Bindings() const;
    void AddBinding(int port) override;
    // Removes the last listening port equal to port (the first match from the end).
    void RemoveBinding(int port) override;
    bool HasBinding(int port) const override;
    void SetHandshakeTimes(const HandshakeTimes& times) override;
    static constexpr int kDefaultMaxConnections = 10000;
    void SetMaxConnections(int count);
    // Shown once per busy service port when starting ("Port 1080 not available").
    void SetPortBusyNotice(std::function<void(const std::string&)> notice) override;

    // Accepted connections whose coroutines have not yet ended.
    int ConnectionCount() const override { return m_connectionCount.load(); }
    // The open connections now, oldest first (a copy, for a window that
    // shows them once a second).
    std::vector<TConnectionInfo> Connections();
    // Ends the connection with this id at once; false when there is none.
    bool CloseConnection(std::uint64_t id);
    LastTarget ReadLastTarget() const override { return m_lastTarget.Read(); }

private:
    // An accepted connection as the service knows it: its socket, and the
    // signal that cancels its coroutine when the service stops. Removed once
    // the coroutine has ended.
    struct TClientSlot {
        explicit TClientSlot(asio::ip::tcp::socket s) : socket(std::move(s)) {}
        asio::ip::tcp::socket socket;
        sockaddr_in peer{};   // the local program's address
        sockaddr_in local{};  // the address and service port it reached
        asio::cancellation_signal cancel;
        TConnectionInfo info;            // bytes filled in from the node when asked
        std::weak_ptr<TChannelNode> node;   // once the handshake has one
    };
    using TClientSlots = std::list<TClientSlot>;
    using TListeners = std::list<asio::ip::tcp::acceptor>;
    // One connection's handshake: its socket, reader, node and settings.
    struct TClient;

    template <class F>
    void RunOnLoopAndWait(F&& work);
    TServiceSetup SetupForStart();
    void OpenListeners(std::shared_ptr<const TServiceSetup> setup);
    // Closes the listeners and the connections, on the loop.
    void CloseEverything();
    asio::awaitable<void> StopAndWait();

    asio::awaitable<void> Accept(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const TServiceSetup> setup);
    void NoteAcceptFailure(const std::error_code& error);
    void Admit(asio::ip::tcp::socket socket, const std::shared_ptr<const TServiceSetup>& setup);
    void RefuseOverLimit(asio::ip::tcp::socket& socket, int maxConnections);
    void ConnectionEnded(TClientSlots::iterator slot, std::exception_ptr error);
    // The line for a coroutine that an exception ended (none for the
    // system's own failures, whose lines are written, or for a stop).
    void ReportEnd(std::exception_ptr error, const char* what);

    // The handshakes. Each leaves the open node in the client's node and
    // returns true when the client's bytes are to be pumped; false ends the
    // connection quietly. A failure writes its line and raises.
    asio::awaitable<void> Serve(TClientSlot& slot, std::shared_ptr<const TServiceSetup> setup);
    asio::awaitable<bool> HttpRequest(TClient& c);
    asio::awaitable<bool> Mapping(TClient& c, int localPort);
    asio::awaitable<bool> Socks(TClient& c);
    asio::awaitable<bool> Socks4(TClient& c, const std::string& request);
    asio::awaitable<bool> Socks5(TClient& c, const std::string& greeting);
    asio::awaitable<bool> Bind(TClient& c, bool socks5, const std::string& host, int port);
    // Runs the association itself; false once it has ended.
    asio::awaitable<bool> UdpAssociate(TClient& c, const std::string& host, int port);

    // Asks the channel for a node to the target and waits up to limitMs in
    // all for the relay's answer: 0 when the node is open, else the code
    // (-1 when the channel gave no node).
    asio::awaitable<int> Open(TClient& c, std::uint8_t kind, const std::string& host, int port, int limitMs);
    // The peer notice of a bind (nullopt: none in time, or the relay ended
    // the node); clientLeft tells that the client closed while it waited.
    asio::awaitable<std::optional<std::string>> AwaitPeerNotice(TClient& c, bool& clientLeft);
    static asio::awaitable<void> Reply(TClient& c, std::string_view bytes);
    // Bytes the client sent after its request go to the node ahead of the pump.
    static asio::awaitable<void> SendRest(TClient& c);
    // A failed handshake's first steps: the node goes, then the reply.
    static asio::awaitable<void> Refuse(TClient& c, std::string_view reply);
    // The same after a success reply has gone: the node goes, and the client
    // gets a reset instead of bytes that would read as the target's data.
    static void ResetClient(TClient& c);
    // A SOCKS5 open that failed: the general failure, or after the early
    // success reply a reset; then its line and the exception.
    asio::awaitable<void> FailSocks5Open(TClient& c, int code, bool afterSuccess);
    // Its last: counted or not, the error line, the exception.
    [[noreturn]] void Fail(int code, std::string_view text, bool counted) const;

    asio::io_context& m_loop;
    TClientChannel& m_channel;
    TTargetPublisher m_lastTarget;
    std::atomic<bool> m_active{false};
    std::atomic<int> m_connectionCount{0};
    std::atomic<int> m_acceptLoops{0};

    // m_setupLock guards m_setup and m_portBusyNotice; taken alone, never
    // while calling out.
    mutable std::mutex m_setupLock;
    TServiceSetup m_setup;
    std::function<void(const std::string&)> m_portBusyNotice;

    // The loop's own.
    TListeners m_listeners;
    TClientSlots m_clients;
    Signal m_ended;  // a connection or an accept loop has ended
    std::uint64_t m_lastConnectionId = 0;
    std::chrono::steady_clock::time_point m_lastRefusalLine{};
    int m_refusedSinceLine = 0;
    bool m_acceptFailureLogged = false;
};

}  // namespace tarnwix
