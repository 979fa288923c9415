#pragma once
// A wake-up for coroutines of one strand: Wait() suspends until NotifyAll().
// A timer that never expires on its own, cancelled to wake every waiter.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace tarnwix {

class Signal {
public:
    explicit Signal(const asio::any_io_executor& executor) : m_timer(executor, asio::steady_timer::time_point::max()) {}

    asio::awaitable<void> Wait() { co_await m_timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)); }
    void NotifyAll() { m_timer.cancel(); }

private:
    asio::steady_timer m_timer;
};

}  // namespace tarnwix
