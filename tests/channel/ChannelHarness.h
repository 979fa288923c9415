// Driving the channel on the event loop from a test: the loop on a thread of
// its own (as the data plane runs it), work handed to the loop and awaited,
// nodes that the test holds but that are released on the loop, and local
// clients on real loopback connections whose far end a node pumps.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "LocalClient.h"
#include "RelayProcess.h"
#include "channel/ChannelProtocol.h"
#include "channel/ClientChannel.h"
#include "channel/ChannelNode.h"
#include "common/ECodeException.h"
#include "common/ErrorCodes.h"
#include "conn/RelaySettings.h"

namespace tarnwix::test {

// The loop and its thread.
class TLoopThread {
public:
    TLoopThread() : m_work(asio::make_work_guard(m_loop)), m_thread([this] { m_loop.run(); }) {}
    ~TLoopThread() {
        m_work.reset();
        m_loop.stop();
        m_thread.join();
    }
    TLoopThread(const TLoopThread&) = delete;
    TLoopThread& operator=(const TLoopThread&) = delete;
    asio::io_context& Loop() { return m_loop; }

    // Runs the coroutine that work() makes on the loop and waits for its
    // result; what it raises is raised here.
    template <typename Work>
    auto Run(Work work) {
        return asio::co_spawn(m_loop, std::move(work), asio::use_future).get();
    }
    // Runs a plain function on the loop and waits for it.
    template <typename Function>
    auto Call(Function function) {
        return Run([function = std::move(function)]() mutable -> asio::awaitable<decltype(function())> {
            co_return function();
        });
    }

private:
    asio::io_context m_loop;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::thread m_thread;
};

// A node the test holds: everything of it, its release too, runs on the loop.
class TNodeRef {
public:
    TNodeRef(TLoopThread& loop, std::shared_ptr<TChannelNode> node) : m_loop(&loop), m_node(std::move(node)) {}
    ~TNodeRef() { Release(); }
    TNodeRef(TNodeRef&& other) noexcept : m_loop(other.m_loop), m_node(std::move(other.m_node)) {}
    TNodeRef(const TNodeRef&) = delete;
    TNodeRef& operator=(const TNodeRef&) = delete;

    explicit operator bool() const { return m_node != nullptr; }
    TChannelNode& operator*() const { return *m_node; }
    wire::NodeId Id() const { return m_node->Id(); }
    // The node goes away (its close frame goes when one is due).
    void Release() {
        if (m_node) m_loop->Call([node = std::move(m_node)]() mutable {
            node.reset();
            return 0;
        });
    }
    // The open's code; what the open raises is raised here as a fresh
    // exception, so that no exception object is shared with the loop.
    int AwaitOpen(std::chrono::milliseconds limit) {
        struct TResult {
            int code = 0;
            bool raised = false;
            std::string line;
        };
        const TResult result = m_loop->Run([node = m_node, limit]() -> asio::awaitable<TResult> {
            TResult result;
            try {
                result.code = co_await node->AwaitOpen(limit);
            } catch (const ECodeException& e) {
                result = {e.Code(), true, e.what()};
            }
            co_return result;
        });
        if (result.raised) throw ECodeException(result.code, result.line);
        return result.code;
    }
    bool Send(std::string data) {
        return m_loop->Run([node = m_node, data = std::move(data)]() -> asio::awaitable<bool> {
            co_return co_await node->Send(data);
        });
    }
    std::optional<std::string> Receive(std::chrono::milliseconds limit) {
        return m_loop->Run([node = m_node, limit]() -> asio::awaitable<std::optional<std::string>> {
            co_return co_await node->Receive(limit);
        });
    }
    template <typename Function>
    auto Read(Function function) {
        return m_loop->Call([node = m_node, function = std::move(function)] { return function(*node); });
    }

private:
    TLoopThread* m_loop;
    std::shared_ptr<TChannelNode> m_node;
};

// A node to host:port whose open request has gone (no node when the channel
// gave none within limit).
inline TNodeRef OpenNode(TLoopThread& loop, TClientChannel& channel, const std::string& host, int port,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return TNodeRef(loop, loop.Run([&channel, host, port, limit]() -> asio::awaitable<std::shared_ptr<TChannelNode>> {
        co_return co_await channel.OpenNode(nodekind::Connect, host, port, limit);
    }));
}

// A TCP connection to a loopback port; -1 when refused.
inline int ConnectTo(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// A local client: the test's blocking end of a loopback TCP connection; the
// other end is pumped by a node on the loop.
struct TPumpedClient {
    int test = -1;
    std::future<int> opened;  // the open's code
    std::future<void> ended;  // the pump has ended
    ~TPumpedClient() {
        if (test >= 0) ::close(test);
    }
};

// Opens a node to host:port and pumps a fresh local client through it.
inline std::unique_ptr<TPumpedClient> Pump(TClientChannel& channel, asio::io_context& loop, int port,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10),
                                           std::string host = "127.0.0.1") {
    auto client = std::make_unique<TPumpedClient>();
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        loop, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const int listenPort = acceptor->local_endpoint().port();
    auto opened = std::make_shared<std::promise<int>>();
    auto ended = std::make_shared<std::promise<void>>();
    client->opened = opened->get_future();
    client->ended = ended->get_future();
    asio::co_spawn(
        loop,
        [&channel, acceptor, host, port, limit, opened, ended]() -> asio::awaitable<void> {
            asio::ip::tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
            std::shared_ptr<TChannelNode> node = co_await channel.OpenNode(nodekind::Connect, host, port, limit);
            int code = code::OperationFailed;
            try {
                if (node) code = co_await node->AwaitOpen(limit);
            } catch (const std::exception&) {
                code = code::OperationFailed;
            }
            opened->set_value(code);
            if (code == 0) co_await node->Pump(socket);
            ended->set_value();
        },
        asio::detached);
    client->test = ConnectTo(listenPort);
    return client;
}

// Both ways at once through an echo target, then the client ends; the bytes
// that came back intact.
inline std::size_t EchoThrough(TClientChannel& channel, asio::io_context& loop, int echoPort, std::size_t bytes) {
    auto client = Pump(channel, loop, echoPort);
    if (client->opened.get() != 0) return 0;
    auto received = std::async(std::launch::async, [&] { return ReceivePattern(client->test, bytes); });
    SendPattern(client->test, bytes);
    const std::size_t got = received.get();
    ::shutdown(client->test, SHUT_WR);
    client->ended.wait_for(std::chrono::seconds(30));
    return got;
}

// Points the channel's settings straight at relay: no entry server, no proxy.
inline void UseRelay(const TRelayProcess& relay) {
    RelayHost.Set("127.0.0.1");
    RelayPort = relay.Port();
    RelayPath.Set("");
    ProxyAddress.Set(":");
}

}  // namespace tarnwix::test
