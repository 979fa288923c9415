// Testing the connection on demand: after the network changed or the machine
// slept, a connection can be dead without either end having said so, and the
// first request would only find out after the relay's silence had gone on for
// minutes. An echo that the relay answers at once tells within seconds; a
// connection that does not answer is replaced with a ticket login before any
// request needs it.
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "channel/ChannelWaits.h"
#include "channel/ClientChannel.h"
#include "common/ErrorLog.h"

namespace tarnwix {

using namespace channelwaits;

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void TClientChannel::NoteEcho(std::uint32_t token) {
    m_echoAnswered = token;
    m_echoWake.Signal();
}

bool TClientChannel::AnyNodeLive() {
    for (int id = 1; id <= MaxNodeId; ++id)
        if (m_inboxes.IsLive(static_cast<std::uint8_t>(id))) return true;
    return false;
}

TClientChannel::TEchoWait TClientChannel::AwaitEcho(std::uint64_t generation) {
    const std::uint32_t token = m_echoToken.fetch_add(1) + 1;
    m_echoWake.Drain();
    // The echo is a few bytes and there is one at a time: it goes in even when
    // the mailbox is full, so that the test never waits for room (a full
    // mailbox on a dead connection would never drain).
    m_writer.PostNow(PacketOf(wire::EncodeEcho(token)));

    const auto deadline = Clock::now() + std::chrono::milliseconds(m_timings.echoTimeoutMs);
    for (;;) {
        m_echoWake.Drain();
        if (m_echoAnswered == token) return TEchoWait::Answered;
        if (!IsActive() || m_generation != generation || !m_conn->IsReady()) return TEchoWait::ConnectionGone;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return TEchoWait::Silent;
        pollfd fd{m_echoWake.Fd(), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, ReaderWaitMs)));
    }
}

TConnectionTest TClientChannel::Renew(std::uint64_t generation, const char* why) {
    {
        auto reading = m_reader.Hold();
        if (!IsActive()) return TConnectionTest::NotRunning;
        // A thread that found the connection broken may have replaced it
        // meanwhile; the new one is not the one that failed the test.
        if (m_generation != generation && m_conn->IsReady()) return TConnectionTest::Reconnected;
        if (m_conn->Connected()) {
            if (*why != '\0') FormatErrorText(this, 0, why);
            m_conn->Close();
        }
    }
    try {
        Reconnect();
    } catch (...) {
        // Its error line is in the log; the channel has stopped, or the next
        // use tries again.
    }
    return m_conn->IsReady() ? TConnectionTest::Reconnected : TConnectionTest::ReconnectFailed;
}

TConnectionTest TClientChannel::TestConnection() {
    std::lock_guard testing(m_testLock);
    if (!IsActive()) return TConnectionTest::NotRunning;
    const std::uint64_t generation = m_generation;
    if (!m_conn->IsReady()) return Renew(generation, "");
    if (m_echoAgreed) {
        switch (AwaitEcho(generation)) {
            case TEchoWait::Answered: return TConnectionTest::Alive;
            case TEchoWait::Silent:
                return Renew(generation, "The relay did not answer the connection test: reconnecting");
            case TEchoWait::ConnectionGone:
                if (!IsActive()) return TConnectionTest::NotRunning;
                return Renew(generation, "");
        }
    }
    // A relay without echoes: the socket tells only of an end it has seen.
    bool dead = false;
    {
        auto reading = m_reader.Hold();
        dead = m_conn->WaitData(0) < 0 || !m_conn->IsReady();
    }
    if (dead) return Renew(generation, "");
    // A connection that carries nothing is renewed: that costs one login and
    // spares the next request a wait on a connection that may be dead.
    if (!AnyNodeLive()) return Renew(generation, "");
    return TConnectionTest::Untested;
}

}  // namespace tarnwix
