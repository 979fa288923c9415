#include "proxy/DataPlane.h"

#include "common/SocketHelpers.h"

namespace tarnwix {

TDataPlane::TDataPlane(TChannelTimings timings)
    : m_work(asio::make_work_guard(m_loop)),
      m_channel(std::make_unique<TClientChannel>(m_loop, timings)),
      m_service(std::make_unique<TLocalService>(m_loop, *m_channel)),
      m_thread([this] { m_loop.run(); }) {
    // The service holds up to 10,000 connections, a descriptor or two each:
    // more than the usual soft limit of 1024. Nothing listens before Start.
    RaiseDescriptorLimit();
}

TDataPlane::~TDataPlane() {
    // Each waits for its own coroutines on the still running loop.
    m_service.reset();
    m_channel.reset();
    m_work.reset();
    m_loop.stop();
    m_thread.join();
}

}  // namespace tarnwix
