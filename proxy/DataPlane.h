// The client's data plane: one event loop, run by one thread of its own,
// that owns the channel to the relay (channel/ClientChannel.h) and the local
// proxy service (LocalService.h) and every connection of both. The program
// (the window, tarnwixd) and tests reach it only through the two thread-safe
// faces below; nothing else of it needs a lock.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <thread>

#include "channel/ClientChannel.h"
#include "proxy/LocalService.h"

namespace tarnwix {

class TDataPlane {
public:
    explicit TDataPlane(TChannelTimings timings = {});
    // The service and the channel stop (with the logout), then the loop ends.
    ~TDataPlane();
    TDataPlane(const TDataPlane&) = delete;
    TDataPlane& operator=(const TDataPlane&) = delete;

    IRelayChannel& Channel() { return *m_channel; }
    IProxyServer& Server() { return *m_service; }
    TClientChannel& ClientChannel() { return *m_channel; }
    TLocalService& Service() { return *m_service; }

private:
    asio::io_context m_loop{1};
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::unique_ptr<TClientChannel> m_channel;
    std::unique_ptr<TLocalService> m_service;
    std::thread m_thread;  // last: started once everything it runs exists
};

}  // namespace tarnwix
