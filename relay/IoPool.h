#pragma once
// The relay's threads: one io_context per thread, each run by its own thread,
// so that a channel session and its nodes, which stay on one io_context, never
// run on two threads at once. New connections are spread round robin.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tarnwix::relay {

class IoPool {
public:
    explicit IoPool(size_t threads);
    ~IoPool();
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    asio::io_context& Next();
    asio::io_context& First() { return *m_contexts.front(); }
    void Start();
    void Stop();  // stops every context and joins the threads
    void Join();

private:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<asio::io_context>> m_contexts;
    std::vector<Guard> m_guards;
    std::vector<std::thread> m_threads;
    std::atomic<size_t> m_next{0};
};

}  // namespace tarnwix::relay
