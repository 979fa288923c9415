#include "proxy/DataPlane.h"

namespace tarnwix {

TDataPlane::TDataPlane(TLoopChannelTimings timings)
    : m_work(asio::make_work_guard(m_loop)),
      m_channel(std::make_unique<TLoopChannel>(m_loop, timings)),
      m_service(std::make_unique<TLocalService>(m_loop, *m_channel)),
      m_thread([this] { m_loop.run(); }) {}

TDataPlane::~TDataPlane() {
    // Each waits for its own coroutines on the still running loop.
    m_service.reset();
    m_channel.reset();
    m_work.reset();
    m_loop.stop();
    m_thread.join();
}

}  // namespace tarnwix
