// The relay's coroutine plumbing on its own: time limits that cancel and
// await their work, and a listener that outlives an exception of its own.
#include "common/WithinTime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "relay/AcceptLoop.h"
#include "relay/CoroutineEnd.h"
#include "relay/IoPool.h"
#include "tests/relay/TempDir.h"

namespace tarnwix::relay {
namespace {

using namespace std::chrono_literals;
// With this token an awaited operation returns its error code as part of a tuple instead of
// throwing it, so a cancelled read can be examined like a finished one.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Sends the process's standard error (where the relay logs) to a file for
// as long as it lives.
class StderrCapture {
public:
    StderrCapture() : m_path(m_dir.Path("stderr")) {
        // Flushing first sends text already buffered to the old target. The duplicate in m_saved
        // keeps that target open, because dup2 closes what descriptor 2 stood for.
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        const int file = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~StderrCapture() {
        dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }
    std::string Text() const {
        std::ifstream in(m_path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    // Must stay declared before m_path: members are initialized in this order, and the path is
    // made from the directory.
    test::TempDir m_dir;
    std::string m_path;
    int m_saved = -1;
};

// A connected pair of loopback sockets on one io_context.
struct SocketPair {
    explicit SocketPair(asio::io_context& io) : a(io), b(io) {
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        // Connecting before anyone accepts does not block: the acceptor is already listening, and
        // the system completes the connection and queues it until accept takes it.
        a.connect(acceptor.local_endpoint());
        b = acceptor.accept();
    }
    asio::ip::tcp::socket a, b;
};

TEST(WithinTime, CancelsAndAwaitsWorkThatTakesTooLong) {
    asio::io_context io;
    SocketPair pair(io);
    bool readEnded = false;
    // Empty means that WithinTime never returned, false that the time ran out, true that the work
    // finished, so a hang cannot pass for a timeout.
    std::optional<bool> finished;
    auto idleRead = [&]() -> asio::awaitable<void> {
        char byte;
        auto [ec, n] = co_await asio::async_read(pair.a, asio::buffer(&byte, 1), kTuple);
        EXPECT_EQ(ec, asio::error::operation_aborted);
        readEnded = true;
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            finished = co_await WithinTime(idleRead(), 50ms);
            // The work has ended before the call returns: nothing of it is left
            // to touch the socket later.
            EXPECT_TRUE(readEnded);
        },
        asio::detached);
    io.run();
    EXPECT_EQ(finished, false);
    EXPECT_TRUE(pair.a.is_open()) << "the time limit closes nothing of the caller's";
}

TEST(WithinTime, PassesResultsAndExceptionsOfWorkInTime) {
    asio::io_context io;
    SocketPair pair(io);
    // The outer optional tells whether the call returned at all, the inner one whether the read
    // was in time; the tuple is the read's own result.
    std::optional<std::optional<std::tuple<std::error_code, size_t>>> read;
    std::string thrown;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            char byte = 'x';
            pair.b.send(asio::buffer(&byte, 1));
            read = co_await WithinTime(asio::async_read(pair.a, asio::buffer(&byte, 1), kTuple), 10s);
            // The co_return is never reached but makes this lambda a coroutine. Without it the
            // exception would leave the call itself, before WithinTime had any work to await.
            auto failing = []() -> asio::awaitable<void> {
                throw std::runtime_error("work failed");
                co_return;
            };
            try {
                co_await WithinTime(failing(), 10s);
            } catch (const std::exception& e) {
                thrown = e.what();
            }
        },
        asio::detached);
    const auto started = std::chrono::steady_clock::now();
    // run() returns only when no work is left, a pending timer included. Two forgotten limits of
    // ten seconds would show up in the time measured below.
    io.run();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(std::get<0>(**read), std::error_code());
    EXPECT_EQ(std::get<1>(**read), 1u);
    EXPECT_EQ(thrown, "work failed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "no waiting for the timer once the work is done";
}

TEST(AcceptLoop, AnExceptionIsLoggedAndAcceptingStartsAgain) {
    StderrCapture log;
    IoPool pool(1);
    std::atomic<int> calls{0};
    std::atomic<bool> secondServed{false};
    AcceptLoop loop(
        "test", pool.First(), pool,
        [&](asio::ip::tcp::socket socket, asio::io_context&) {
            // The exception unwinds the handler and destroys its socket, which is what closes the
            // first connection. The counter is atomic because this runs on the pool's thread.
            if (++calls == 1) throw std::runtime_error("the handler broke");
            secondServed = true;
            socket.send(asio::buffer("ok", 2));
        },
        50ms);
    const std::string bound = loop.Listen(HostPort{"127.0.0.1", 0});
    const auto port = uint16_t(std::stoi(bound.substr(bound.rfind(':') + 1)));
    loop.Start();
    pool.Start();

    asio::io_context client;
    const asio::ip::tcp::endpoint relay(asio::ip::address_v4::loopback(), port);
    asio::ip::tcp::socket first(client), second(client);
    first.connect(relay);
    char byte;
    std::error_code ec;
    asio::read(first, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << "the failed connection is closed";
    // The loop may still be in its pause of 50 ms. This connect would throw if refused, so the
    // listening socket has to stay open meanwhile; the read then waits until the handler answers.
    second.connect(relay);
    char reply[2];
    asio::read(second, asio::buffer(reply), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(secondServed);

    // The log is read only after the pool's thread has ended, so no line can still be on its way.
    loop.Close();
    pool.Stop();
    pool.Join();
    const std::string text = log.Text();
    EXPECT_NE(text.find("test: accepting on " + bound +
                        " stopped by an exception: the handler broke; accepting again in 50 ms"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("test: accepting on " + bound + " again"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarnwix::relay
