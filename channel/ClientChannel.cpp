#include "channel/ClientChannel.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <future>
#include <utility>

#include "channel/ChannelConn.h"
#include "channel/ChannelNode.h"
#include "channel/ReconnectSchedule.h"
#include "channel/RelaySession.h"
#include "common/ECodeException.h"
#include "common/ErrorCodes.h"
#include "common/ErrorLog.h"
#include "common/ProcessValues.h"
#include "common/SocketHelpers.h"
#include "common/WithinTime.h"
#include "conn/TlsStream.h"
#include "platform/RouteLookup.h"

namespace tarnwix {

namespace {
// Attempts that reach the relay and fail before the channel gives up.
constexpr int kReconnectAttempts = 8;
}  // namespace

TWayToRelay LookUpWayToRelay(const std::string& local, const std::string& peer) {
    const std::optional<TRouteSource> source = SourceToward(peer);
    if (!source) return TWayToRelay::Unknown;
    if (!source->reachable) return TWayToRelay::NoRoute;
    // The connection's address has gone from the machine, or another way
    // with another address leads there now: the old connection's packets
    // go nowhere (and its peer's replies come nowhere).
    if (!local.empty() && source->address != local) return TWayToRelay::AddressChanged;
    return TWayToRelay::Unchanged;
}

TClientChannel::TClientChannel(asio::io_context& loop, TChannelTimings timings, WayToRelayCheck wayCheck)
    : m_loop(loop),
      m_timings(timings),
      m_wayCheck(std::move(wayCheck)),
      m_login(*this, timings.loginReplyTimeoutMs,
              TLoginOffers{.flowWindow = timings.flowWindow,
                           .echo = timings.offerEcho,
                           .wideIds = timings.offerWideIds,
                           .ownerProof = timings.offerOwnerProof,
                           .liveness = timings.offerLiveness,
                           .largestWindow = timings.largestWindow}),
      m_sessionChanged(loop.get_executor()),
      m_hurry(loop.get_executor()) {}

TClientChannel::~TClientChannel() {
    // Nothing of the channel may be left running on the loop: the stop waits
    // for the session, a reconnect and any attempt under way.
    if (!m_loop.stopped()) OnLoop(Stop());
    AbandonOpens();
    m_setup.join();
}

TConnectionTest TClientChannel::OnLoop(asio::awaitable<TConnectionTest> work) {
    std::promise<TConnectionTest> done;
    std::future<TConnectionTest> result = done.get_future();
    asio::co_spawn(m_loop, std::move(work), [&done](std::exception_ptr error, TConnectionTest value) {
        if (error) {
            done.set_exception(error);
        } else {
            done.set_value(value);
        }
    });
    return result.get();
}

void TClientChannel::OnLoop(asio::awaitable<void> work) {
    std::promise<void> done;
    std::future<void> result = done.get_future();
    asio::co_spawn(m_loop, std::move(work), [&done](std::exception_ptr error) {
        if (error) {
            done.set_exception(error);
        } else {
            done.set_value();
        }
    });
    result.get();
}

// ---- thread-safe operations -------------------------------------------------

void TClientChannel::Activate(bool on) { OnLoop(on ? Start() : Stop()); }

void TClientChannel::AbandonOpens() {
    m_abandoned = true;
    std::lock_guard lock(m_peerLock);
    if (m_connecting) m_connecting->AbandonOpens();
}

void TClientChannel::CancelOpen() {
    std::lock_guard lock(m_peerLock);
    if (m_connecting) m_connecting->AbandonOpens();
}

std::string TClientChannel::PeerAddress() const {
    std::lock_guard lock(m_peerLock);
    return m_peerAddress;
}

void TClientChannel::HurryReconnect() {
    asio::post(m_loop, [this] {
        // Kept until a sleep takes it: a hurry during an attempt cuts the
        // next sleep.
        m_hurried = true;
        m_startOver = true;
        m_hurry.NotifyAll();
        CutStalledAttempt();
    });
}

TConnectionTest TClientChannel::TestConnection() { return OnLoop(Test()); }

std::optional<TTlsInfo> TClientChannel::TlsInfo() const {
    std::lock_guard lock(m_peerLock);
    return m_tlsInfo;
}

std::size_t TClientChannel::BacklogBytes() const { return m_session ? m_session->BacklogBytes() : 0; }

// ---- connecting ---------------------------------------------------------------

TClientChannel::TAttempt TClientChannel::ConnectAndLogIn() {
    TAttempt attempt;
    auto conn = std::make_unique<TChannelConn>();
    {
        std::lock_guard lock(m_peerLock);
        if (m_abandoned) conn->AbandonOpens();
        m_connecting = conn.get();
    }
    try {
        std::string host;
        int port = 0;
        attempt.code = conn->Open(host, port, -1);
        attempt.terms = m_login.Run(*conn);
        conn->MarkLoggedIn();
    } catch (const ECodeException& e) {
        // The login's own error line says why. A connection that broke under
        // the login (a relay going down as it took it) is one failed attempt
        // of the schedule; only an answer that refuses ends the attempts.
        attempt.refused = e.Code() != code::SendFailed && e.Code() != code::OperationTimeout &&
                          e.Code() != code::ConnectionClosed;
    } catch (const std::exception& e) {
        FormatErrorText(this, code::OperationFailed, e.what());
        attempt.refused = true;
    }
    attempt.failureText = conn->OpenFailureText();
    {
        std::lock_guard lock(m_peerLock);
        m_connecting = nullptr;
    }
    if (!attempt.refused && conn->IsReady()) attempt.conn = std::move(conn);
    return attempt;
}

asio::awaitable<TClientChannel::TAttempt> TClientChannel::Attempt() {
    // The blocking work runs on the set-up thread; the loop goes on meanwhile.
    ++m_attempts;
    m_attemptStart = Clock::now();
    TAttempt attempt;
    try {
        attempt = co_await asio::co_spawn(
            m_setup, [this]() -> asio::awaitable<TAttempt> { co_return ConnectAndLogIn(); }, asio::use_awaitable);
    } catch (...) {
        attempt.refused = true;
    }
    --m_attempts;
    m_sessionChanged.NotifyAll();
    co_return attempt;
}

void TClientChannel::CutStalledAttempt() {
    if (!m_reconnecting || m_attempts == 0 || Clock::now() - m_attemptStart < m_timings.stalledConnect) return;
    std::lock_guard lock(m_peerLock);
    if (!m_connecting || !ConnectPending(m_connecting->Handle())) return;
    m_attemptCut = true;
    // A close from another thread ends the connect.
    m_connecting->Close();
}

void TClientChannel::CancelConnecting() {
    std::lock_guard lock(m_peerLock);
    // A close from another thread ends the connect or the login's wait.
    if (m_connecting) m_connecting->Close();
}

void TClientChannel::StartSession(TAttempt attempt) {
    const TTlsTcpConn::THandOver handOver = attempt.conn->HandOver();
    TSessionTerms terms;
    terms.peerWindow = attempt.terms.peerWindow;
    terms.ownWindow = m_timings.flowWindow;
    terms.echo = attempt.terms.echo;
    terms.wideIds = attempt.terms.wideIds;
    terms.maxNodes = attempt.terms.wideIds ? std::max<std::uint16_t>(attempt.terms.maxNodes, 1) : wire::MaxNodeId;
    terms.idle = std::chrono::seconds(attempt.terms.idleSeconds);
    if (attempt.terms.peerLargestWindow > 0) terms.ownLargest = m_timings.largestWindow;
    // Asked before the stream owns the socket; the address is IPv4 (the
    // connection's own kind).
    m_localAddress = DottedAddress(LocalAddressOf(handOver.socket).sin_addr.s_addr);
    auto stream = std::make_unique<TRelayStream>(m_loop.get_executor(), handOver.socket, handOver.tls);
    auto session = std::make_shared<TRelaySession>(std::move(stream), terms, m_timings, *this);
    m_session = session;
    m_echoAgreed = terms.echo;
    m_peerWindow = terms.peerWindow;
    {
        std::lock_guard lock(m_peerLock);
        m_peerAddress = session->PeerAddress();
        m_tlsInfo.reset();
        if (handOver.tls) m_tlsInfo = handOver.tls->Info();
    }
    m_sessionChanged.NotifyAll();
    asio::co_spawn(
        m_loop,
        [this, session]() -> asio::awaitable<void> {
            co_await session->Run();
            SessionEnded(session);
        },
        asio::detached);
}

void TClientChannel::SessionEnded(const std::shared_ptr<TRelaySession>& session) {
    if (m_session != session) return;
    m_session.reset();
    m_localAddress.clear();
    {
        std::lock_guard lock(m_peerLock);
        m_peerAddress.clear();
        m_tlsInfo.reset();
    }
    m_sessionChanged.NotifyAll();
    // A connection lost while the channel runs is made again at once: nodes
    // that come meanwhile wait for it.
    if (m_phase == TPhase::Running) StartReconnect();
}

void TClientChannel::StartReconnect() {
    if (m_reconnecting || m_session || !m_running) return;
    m_reconnecting = true;
    asio::co_spawn(m_loop, Reconnect(m_generation), asio::detached);
}

void TClientChannel::SetPhase(TPhase phase) {
    m_phase = phase;
    m_running = phase == TPhase::Running || phase == TPhase::Reconnecting;
    m_sessionChanged.NotifyAll();
    m_hurry.NotifyAll();
}

asio::awaitable<void> TClientChannel::Start() {
    if (m_phase != TPhase::Stopped) co_return;
    ++m_generation;
    SetPhase(TPhase::Connecting);
    TAttempt attempt = co_await Attempt();
    if (m_phase != TPhase::Connecting) co_return;  // stopped meanwhile
    if (!attempt.conn) {
        if (!attempt.refused && attempt.code != 0) {
            ErrorCount.fetch_add(1);
            FormatErrorText(this, attempt.code, attempt.failureText);
        }
        SetPhase(TPhase::Stopped);
        co_return;
    }
    SetPhase(TPhase::Running);
    StartSession(std::move(attempt));
}

asio::awaitable<void> TClientChannel::Stop() {
    ++m_generation;
    const bool loggedIn = m_phase == TPhase::Running && m_session && !m_session->Ended();
    SetPhase(m_phase == TPhase::Stopped ? TPhase::Stopped : TPhase::LoggingOut);
    if (std::shared_ptr<TRelaySession> session = m_session) {
        if (loggedIn) {
            co_await session->LogOut(std::chrono::milliseconds(m_timings.logoutWaitMs));
        } else {
            session->Shutdown();
        }
    }
    // Nothing of this run goes on: an attempt under way is cut short and
    // awaited, and so are the reconnect and the session's end.
    CancelConnecting();
    while (m_attempts > 0 || m_reconnecting || m_session || m_testing) co_await m_sessionChanged.Wait();
    m_login.ForgetTicket();
    SetPhase(TPhase::Stopped);
}

asio::awaitable<bool> TClientChannel::SleepWhileRunning(std::chrono::milliseconds duration, std::uint64_t generation) {
    const auto end = Clock::now() + duration;
    while (m_generation == generation && !m_hurried) {
        auto wake = end;
        // A connection that waits makes the next attempt now when the last
        // one found no network (it may be back); a relay that answered and
        // failed keeps its schedule, which waiting connections would only
        // use up faster.
        if (m_connectionWaits && m_lastFoundNoNetwork)
            wake = std::min(wake, m_lastAttemptEnd + m_timings.waitingHurryGap);
        const auto now = Clock::now();
        if (now >= wake) break;
        co_await WithinTime(m_hurry.Wait(), wake - now);
    }
    m_hurried = false;
    m_connectionWaits = false;
    co_return m_generation == generation;
}

asio::awaitable<void> TClientChannel::Reconnect(std::uint64_t generation) {
    m_reconnecting = true;
    SetPhase(TPhase::Reconnecting);
    ServiceState = ServiceStarting;
    TReconnectSchedule schedule(m_timings.reconnectStep, m_timings.reconnectCap, kReconnectAttempts);
    m_startOver = false;
    m_lastFoundNoNetwork = false;
    m_lastAttemptEnd = Clock::now();
    bool connected = false;
    bool refused = false;
    while (!connected && !refused && !schedule.GivenUp()) {
        if (m_startOver) schedule.StartOver();
        if (!co_await SleepWhileRunning(schedule.NextWait(), generation)) break;
        // A network event during the sleep: this attempt is the first of a
        // new schedule.
        if (m_startOver) schedule.StartOver();
        m_startOver = false;
        m_attemptCut = false;
        TAttempt made = co_await Attempt();
        m_lastAttemptEnd = Clock::now();
        // A stalled connect that was cut short found no network, whatever
        // the close left as its code.
        if (m_attemptCut && !made.conn) made.code = code::WsaTimedOut;
        if (m_generation != generation) break;  // stopped (or restarted) meanwhile
        if (made.conn) {
            SetPhase(TPhase::Running);
            StartSession(std::move(made));
            connected = true;
        } else if (made.refused) {
            refused = true;
        } else {
            schedule.Failed(made.code);
            m_lastFoundNoNetwork = schedule.LastFoundNoNetwork();
            if (made.code != 0) FormatErrorText(this, made.code, made.failureText);
        }
    }
    m_reconnecting = false;
    m_sessionChanged.NotifyAll();
    if (m_generation != generation) co_return;
    // A login that the relay refused during a reconnect ends its attempts
    // with its own line; the channel stays on, reconnecting, and the next
    // connection that needs it tries again.
    if (refused) co_return;
    ServiceState = ServiceRunning;
    if (!connected) {
        SetPhase(TPhase::Stopped);
        ErrorCount.fetch_add(1);
        FormatErrorText(this, code::ConnectionClosed, "");
    }
}

// ---- testing the connection -------------------------------------------------------

asio::awaitable<TConnectionTest> TClientChannel::Renew(const char* why) {
    if (!m_running) co_return TConnectionTest::NotRunning;
    const std::uint64_t generation = m_generation;
    const std::shared_ptr<TRelaySession> old = m_session;
    if (old) {
        if (*why != '\0') FormatErrorText(this, 0, why);
        old->Shutdown();
    }
    // The end of the session starts the reconnect; a hurry makes its first
    // attempt at once (it sleeps none anyway). The old session stays current
    // until its coroutines have ended: only a new one is the answer.
    m_hurry.NotifyAll();
    StartReconnect();
    while (m_generation == generation && m_running && (!m_session || m_session == old) &&
           (m_reconnecting || m_session))
        co_await m_sessionChanged.Wait();
    if (!m_running) co_return TConnectionTest::ReconnectFailed;
    co_return m_session && m_session != old ? TConnectionTest::Reconnected : TConnectionTest::ReconnectFailed;
}

asio::awaitable<TConnectionTest> TClientChannel::Test() {
    if (!m_running) co_return TConnectionTest::NotRunning;
    if (m_testing) {
        // One test at a time: this one's answer is the running test's.
        while (m_testing) co_await m_sessionChanged.Wait();
        co_return m_lastTest;
    }
    m_testing = true;
    co_return co_await TestOnce();
}

void TClientChannel::SuspectConnection() {
    // Without a session a reconnect is under way already.
    if (!m_running || m_testing || !m_session) return;
    m_testing = true;  // at once: the rest of the burst finds it set
    asio::co_spawn(
        m_loop, [this]() -> asio::awaitable<void> { co_await TestOnce(); }, asio::detached);
}

asio::awaitable<TConnectionTest> TClientChannel::TestOnce() {
    TConnectionTest outcome = TConnectionTest::NotRunning;
    try {
        outcome = co_await Examine();
    } catch (...) {
        m_testing = false;
        m_sessionChanged.NotifyAll();
        throw;
    }
    m_testing = false;
    m_lastTest = outcome;
    m_sessionChanged.NotifyAll();
    co_return outcome;
}

asio::awaitable<TConnectionTest> TClientChannel::Examine() {
    if (!m_running) co_return TConnectionTest::NotRunning;
    std::shared_ptr<TRelaySession> session = m_session;
    if (!session || session->Ended()) co_return co_await Renew("");
    switch (m_wayCheck ? m_wayCheck(m_localAddress, session->PeerAddress()) : TWayToRelay::Unknown) {
    case TWayToRelay::NoRoute:
        m_routeWasGone = true;
        co_return TConnectionTest::NoRoute;
    case TWayToRelay::AddressChanged:
        co_return co_await Renew("The address of the way to the relay has changed: reconnecting");
    case TWayToRelay::Unknown:
    case TWayToRelay::Unchanged: break;
    }
    if (session->Terms().echo) {
        // The first test after the route was gone waits for TCP's backed-off
        // retransmission: up to the liveness limit, after which the session
        // gives a silent relay up anyway.
        auto limit = std::chrono::milliseconds(m_timings.echoTimeoutMs);
        if (std::exchange(m_routeWasGone, false))
            limit = std::max<std::chrono::milliseconds>(limit, session->Terms().idle * wire::LivenessLimit);
        if (co_await session->Echo(limit))
            co_return TConnectionTest::Alive;
        if (!m_running) co_return TConnectionTest::NotRunning;
        if (session != m_session && m_session) co_return TConnectionTest::Reconnected;
        co_return co_await Renew(session->Ended() ? "" : "The relay did not answer the connection test: reconnecting");
    }
    // A relay without echoes: a connection that carries nothing is renewed,
    // which costs one login and spares the next request a dead connection.
    if (session->HeldIds() == 0) co_return co_await Renew("");
    co_return TConnectionTest::Untested;
}

// ---- nodes ----------------------------------------------------------------------

asio::awaitable<std::shared_ptr<TChannelNode>> TClientChannel::OpenNode(std::uint8_t kind, const std::string& host,
                                                                   int port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    bool waitedForId = false;
    // A reconnect whose login was refused left the channel without a
    // connection: a new connection that needs it tries again.
    StartReconnect();
    if (m_reconnecting && !m_session) {
        m_connectionWaits = true;
        m_hurry.NotifyAll();
        CutStalledAttempt();
    }
    for (;;) {
        if (!m_running) co_return nullptr;
        std::shared_ptr<TRelaySession> session = m_session;
        const auto now = Clock::now();
        if (session && !session->Ended()) {
            if (auto node = session->OpenNode(kind, host, port)) co_return node;
            // Every id is held: wait for one to come free, up to the limit.
            if (now >= deadline) {
                FormatErrorText(this, 0, "Too many connections");
                co_return nullptr;
            }
            waitedForId = true;
            // A close the relay never answers frees its id only with time.
            const auto wait = std::min<Clock::duration>(deadline - now, std::chrono::seconds(1));
            co_await WithinTime(session->IdFreed().Wait(), wait);
            continue;
        }
        if (now >= deadline) {
            if (waitedForId) FormatErrorText(this, 0, "Too many connections");
            co_return nullptr;
        }
        // The reconnect this node waited for has ended without a connection.
        if (m_phase == TPhase::Reconnecting && !m_reconnecting) co_return nullptr;
        co_await WithinTime(m_sessionChanged.Wait(), deadline - now);
    }
}

}  // namespace tarnwix
