#pragma once
// Time limits as structured waits: the work and a timer (or a watch) run side
// by side, the first to finish cancels the other, and both have ended when
// the call returns. A socket that the work uses is so only ever touched by
// coroutines of its owner, never by a timer that could outlive it.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace tarnwix {

// True when `work` finished within `limit`; false when the time ran out first
// (the work was then cancelled, and has ended). The work's exception passes on.
inline asio::awaitable<bool> WithinTime(asio::awaitable<void> work, std::chrono::steady_clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto [order, error, timerError] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(work), asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timerError;
    if (order[0] == 1) co_return false;
    if (error) std::rethrow_exception(error);
    co_return true;
}

// The same for work with a result: nullopt when the time ran out first.
template <class T>
asio::awaitable<std::optional<T>> WithinTime(asio::awaitable<T> work, std::chrono::steady_clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto [order, error, result, timerError] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(work), asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timerError;
    if (order[0] == 1) co_return std::nullopt;
    if (error) std::rethrow_exception(error);
    co_return std::optional<T>(std::move(result));
}

// Runs both; once either has ended, the other is cancelled and awaited. The
// exception of the one that ended first passes on.
inline asio::awaitable<void> UntilEitherEnds(asio::awaitable<void> first, asio::awaitable<void> second) {
    auto executor = co_await asio::this_coro::executor;
    auto [order, firstError, secondError] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(first), asio::experimental::deferred),
            asio::co_spawn(executor, std::move(second), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::exception_ptr& error = order[0] == 0 ? firstError : secondError;
    if (error) std::rethrow_exception(error);
}

// A watch over operations that may stall, one at a time (writes to a peer
// that may stop reading): Begin() before each, End() after it. Stalled()
// returns once one has run longer than the limit. It costs two clock reads
// per operation and one wake-up per limit, where a time limit of its own
// for each operation would cost a timer each.
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;

    StallWatch(const asio::any_io_executor& executor, Clock::duration limit) : m_timer(executor), m_limit(limit) {}

    void Begin() { m_since = Clock::now(); }
    void End() { m_since = kIdle; }

    // Cancelled, it ends by an exception (operation_aborted).
    asio::awaitable<void> Stalled() {
        for (;;) {
            const auto now = Clock::now();
            if (m_since != kIdle && now - m_since >= m_limit) co_return;
            m_timer.expires_at(m_since == kIdle ? now + m_limit : m_since + m_limit);
            co_await m_timer.async_wait(asio::use_awaitable);
        }
    }

private:
    static constexpr Clock::time_point kIdle = Clock::time_point::max();
    asio::steady_timer m_timer;
    const Clock::duration m_limit;
    Clock::time_point m_since = kIdle;
};

// Work with a result, bounded by a watch instead of a fixed time: nullopt
// once the watched operation has run longer than the watch's limit (the work
// was then cancelled, and has ended). The work moves the watch's start (Begin)
// or pauses it (End) as it goes: a login's time counts from the start of its
// password check, not from its wait in the queue for one.
template <class T>
asio::awaitable<std::optional<T>> WithinWatch(asio::awaitable<T> work, StallWatch& watch) {
    auto executor = co_await asio::this_coro::executor;
    auto [order, error, result, watchError] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(work), asio::experimental::deferred),
            asio::co_spawn(executor, watch.Stalled(), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)watchError;
    if (order[0] == 1) co_return std::nullopt;
    if (error) std::rethrow_exception(error);
    co_return std::optional<T>(std::move(result));
}

}  // namespace tarnwix
