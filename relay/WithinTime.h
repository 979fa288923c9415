#pragma once
// Time limits as structured waits: the work and a timer run side by side, the
// first to finish cancels the other, and both have ended when the call
// returns. A socket that the work uses is so only ever touched by the work's
// own coroutine, never by a timer that could outlive its owner.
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

namespace tarnwix::relay {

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

}  // namespace tarnwix::relay
