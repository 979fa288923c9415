/*
 * Runs one event loop per thread: the constructor makes the contexts, Start gives each its thread,
 * and Next deals them out in turn.
 */
#include "relay/IoPool.h"

namespace tarnwix::relay {

IoPool::IoPool(size_t threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    for (size_t i = 0; i < threads; ++i) {
        // Each context is run by exactly one thread: tell Asio so it can skip locking.
        m_contexts.push_back(std::make_unique<asio::io_context>(1));
        // Without a guard, run() would return as soon as its context had no work, ending the
        // thread before any connection came.
        m_guards.emplace_back(m_contexts.back()->get_executor());
    }
}

IoPool::~IoPool() {
    Stop();
    Join();
}

asio::io_context& IoPool::Next() {
    return *m_contexts[m_next.fetch_add(1, std::memory_order_relaxed) % m_contexts.size()];
}

void IoPool::Start() {
    for (auto& context : m_contexts) {
        m_threads.emplace_back([c = context.get()] { c->run(); });
    }
}

void IoPool::Stop() {
    for (auto& guard : m_guards) guard.reset();
    for (auto& context : m_contexts) context->stop();
}

void IoPool::Join() {
    for (auto& t : m_threads) {
        if (t.joinable()) t.join();
    }
    m_threads.clear();
}

}  // namespace tarnwix::relay
