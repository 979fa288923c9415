#include "channel/ClientChannel.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "channel/ChannelNode.h"
#include "channel/ChannelWaits.h"
#include "common/ErrorLog.h"
#include "common/FieldList.h"
#include "common/ProcessValues.h"

namespace tarnwix {

using namespace channelwaits;

namespace {

constexpr int ReconnectAttempts = 8;

using Clock = std::chrono::steady_clock;

int ElapsedMs(Clock::time_point start) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

TClientChannel::TClientChannel(TChannelTimings timings)
    : m_timings(timings),
      m_conn(std::make_unique<TChannelConn>()),
      m_login(*this, timings.loginReplyTimeoutMs, timings.flowWindow, timings.offerEcho),
      m_inboxes(timings.backlogCap),
      m_reader(*this, *m_conn, m_inboxes, m_generation,
               {[this] { NoteConnectionLost(); },
                // A few bytes each (closes for stray frames, grants): they go
                // at once, since the reader must never wait for room.
                [this](std::string packet) {
                    if (IsActive()) m_writer.PostNow(std::move(packet));
                },
                [this](std::uint32_t token) { NoteEcho(token); }}),
      m_pump(*this, *m_conn, m_inboxes),
      m_writer(*this, *m_conn) {
    m_reader.Start();
}

TClientChannel::~TClientChannel() {
    Activate(false);
    // Before the writer that its answers use goes.
    m_reader.Stop();
}

// ---- values ---------------------------------------------------------------

void TClientChannel::SetAccount(std::string account, std::string password) {
    m_login.SetAccount(std::move(account), std::move(password));
}

void TClientChannel::SetRelayListHandler(std::function<void()> handler) {
    m_login.SetRelayListHandler(std::move(handler));
}

// ---- start and stop -------------------------------------------------------

int TClientChannel::ConnectAndLogIn() {
    std::string host;
    int port = 0;
    const int code = m_conn->Open(host, port, -1);
    const TLoginExchange::TTerms terms = m_login.Run(*m_conn);
    const std::uint32_t peerWindow = terms.peerWindow;
    m_conn->MarkLoggedIn();
    if (!m_conn->IsReady()) return code;
    m_echoAgreed = terms.echo;
    RememberPeer();
    // Flow control holds from this login on; with it every node's frames
    // stay within a window, and the backlog cap is only a guard.
    m_peerWindow = peerWindow;
    m_inboxes.SetCap(peerWindow > 0 ? std::max<std::size_t>(m_timings.backlogCap,
                                                            (MaxNodeId + 1) * std::size_t{m_timings.flowWindow})
                                    : m_timings.backlogCap);
    ++m_generation;
    return code;
}

void TClientChannel::Activate(bool on) {
    if (on) {
        if (m_state != TRunState::Stopped) return;
        auto reading = m_reader.Hold();
        try {
            const int code = ConnectAndLogIn();
            m_state = m_conn->Connected() ? TRunState::Running : TRunState::Stopped;
            if (code != 0) {
                ErrorCount.fetch_add(1);
                RaiseCodeError(this, code, m_conn->OpenFailureText());
            }
        } catch (...) {
            m_state = TRunState::Stopped;
            m_conn->Close();
        }
        return;
    }

    if (m_conn->IsReady() && IsActive()) LogOut();
    m_login.ForgetTicket();
    StopRunning();
    // Whoever reads or reconnects is woken by the shutdown; the close itself
    // waits until no reader polls the socket.
    if (m_conn->Handle() >= 0) m_conn->Close();
    auto reading = m_reader.Hold();
    m_conn->Close();
    NoteConnectionLost();
}

void TClientChannel::LogOut() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_timings.logoutWaitMs);
    // The nodes end first: none posts a frame that would follow the logout.
    ChangeState(TRunState::LoggingOut);
    auto reading = m_reader.Hold();
    m_writer.Watch(true);
    // Behind whatever the nodes posted before.
    m_writer.PostNow(PacketOf(std::string(1, '\0')));
    bool sendingEnded = false;
    for (;;) {
        if (!sendingEnded && m_writer.Idle()) sendingEnded = m_conn->EndSending();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // Meanwhile what the relay still sends is read and dropped: it may
        // take our frames only once its own are read, and it closes once it
        // has read the logout. Closing over unread data would reset the
        // connection and lose the logout.
        if (!m_reader.DropIncoming(sendingEnded ? -1 : m_writer.FreedFd(), static_cast<int>(left))) break;
    }
    m_writer.Watch(false);
}

void TClientChannel::ChangeState(TRunState state) {
    {
        std::lock_guard lock(m_stopLock);
        m_state = state;
    }
    // Everyone who waits looks again: a reconnect's sleep, senders waiting
    // for room, and the nodes' threads.
    m_stopped.notify_all();
    m_writer.WakeSenders();
    m_inboxes.WakeAll();
}

void TClientChannel::StopRunning() { ChangeState(TRunState::Stopped); }

bool TClientChannel::SleepUnlessStopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(m_stopLock);
    m_stopped.wait_for(lock, duration, [this] { return !IsActive() || m_hurries != m_hurriesSeen; });
    m_hurriesSeen = m_hurries;
    return IsActive();
}

void TClientChannel::HurryReconnect() {
    {
        std::lock_guard lock(m_stopLock);
        ++m_hurries;
    }
    m_stopped.notify_all();
}

void TClientChannel::RememberPeer() {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char text[INET6_ADDRSTRLEN] = {};
    if (::getpeername(m_conn->Handle(), reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        if (peer.ss_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
        else if (peer.ss_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
    }
    std::lock_guard lock(m_peerLock);
    m_peerAddress = text;
}

std::string TClientChannel::PeerAddress() const {
    if (!m_conn->IsReady()) return {};
    std::lock_guard lock(m_peerLock);
    return m_peerAddress;
}

// ---- reconnect ------------------------------------------------------------

void TClientChannel::Reconnect() {
    auto reading = m_reader.Hold();
    if (m_conn->IsReady()) return;
    if (!IsActive()) return;
    NoteConnectionLost();
    // A connection that opened but did not log in is of no use to a new login.
    if (m_conn->Connected()) m_conn->Close();
    ServiceState = ServiceStarting;
    for (int attempt = 0; attempt < ReconnectAttempts; ++attempt) {
        if (!SleepUnlessStopped(m_timings.reconnectStep * (attempt * attempt))) break;
        const int code = ConnectAndLogIn();
        if (code != 0) FormatErrorText(this, code, m_conn->OpenFailureText());
        if (m_conn->IsReady()) break;
        if (m_conn->Connected()) m_conn->Close();
    }
    ServiceState = ServiceRunning;
    if (!m_conn->IsReady()) {
        const bool wasRunning = IsActive();
        StopRunning();
        if (wasRunning) {
            ErrorCount.fetch_add(1);
            RaiseCodeError(this, code::ConnectionClosed, "");
        }
    }
}

void TClientChannel::CheckConnection() {
    if (!IsActive()) return;
    // A socket that has seen the relay's end, or a failure, says so at once
    // (and is closed); a live one is left as it is. The reader leaves the
    // socket meanwhile instead of finishing its wait.
    bool alive = false;
    {
        auto reading = m_reader.Hold();
        alive = m_conn->IsReady() && m_conn->WaitData(0) >= 0;
    }
    if (alive) return;
    Reconnect();
}

void TClientChannel::NoteConnectionLost() {
    const std::uint64_t generation = m_generation;
    std::uint64_t lost = m_lostGeneration;
    if (generation == 0 || lost == generation) return;
    if (!m_lostGeneration.compare_exchange_strong(lost, generation)) return;
    m_inboxes.CloseGeneration(generation);
}

// ---- sending ----------------------------------------------------------------

int TClientChannel::PostPacket(std::string packet, const std::function<void()>& whileWaiting) {
    return m_writer.Post(std::move(packet), [&](int freedFd) {
        if (whileWaiting) whileWaiting();
        pollfd fd{freedFd, POLLIN, 0};
        ::poll(&fd, 1, ReaderWaitMs);
    });
}

int TClientChannel::PostData(std::uint8_t id, std::string_view data, const std::function<void()>& whileWaiting) {
    if (!IsActive()) return -1;
    const char node = static_cast<char>(id);
    if (data.empty()) return PostPacket(std::string{'\0', '\0', node}) < 0 ? -1 : 0;
    // Larger stream data goes as several frames, so that no frame is too long
    // to send.
    std::size_t posted = 0;
    while (posted < data.size()) {
        const std::size_t piece = std::min(MaxFrameData, data.size() - posted);
        std::string packet = m_writer.SparePacket();
        packet.assign({'\0', '\0', node});
        packet.append(data.substr(posted, piece));
        if (PostPacket(std::move(packet), whileWaiting) < 0) return -1;
        posted += piece;
    }
    return static_cast<int>(posted);
}

int TClientChannel::PostNodeData(std::uint8_t id, std::string_view data) { return PostData(id, data, {}); }

int TClientChannel::PostControl(std::string_view payload) {
    if (!IsActive()) return -1;
    std::string packet = m_writer.SparePacket();
    packet.assign(2, '\0');
    packet.append(payload);
    return PostPacket(std::move(packet));
}

void TClientChannel::NoteSent(std::string_view payload) {
    // An open request ties its node to the connection that carried it.
    if (payload.empty() || payload[0] != 0) return;
    if (FindField(payload, wire::tag::MessageType, ControlFieldsStart) !=
        std::string(1, static_cast<char>(wire::msg::Open)))
        return;
    if (auto id = FrameNodeId(payload)) m_inboxes.SetGeneration(*id, m_generation);
}

// ---- nodes ----------------------------------------------------------------

std::unique_ptr<TChannelNode> TClientChannel::NewNode(std::uint8_t kind) {
    TBinaryList& table = m_nodeTable.Lock();
    struct Unlocker {
        TIndexList& list;
        ~Unlocker() { list.Unlock(); }
    } unlocker{m_nodeTable};

    int id = m_lastNodeId;
    for (int step = 0; step <= MaxNodeId; ++step) {
        id = (id + 1) % (MaxNodeId + 1);
        if (id == 0) id = 1;
        if (id == m_lastNodeId) break;
        const std::string key(1, static_cast<char>(id));
        std::size_t index = 0;
        if (table.Find(key, index)) continue;
        auto node = std::make_unique<TChannelNode>(static_cast<INodeLink&>(*this), id, kind);
        table.Add(key, node.get());
        m_lastNodeId = static_cast<std::uint8_t>(id);
        m_inboxes.SetLive(static_cast<std::uint8_t>(id), true);
        return node;
    }
    RaiseCodeError(this, 0, "Too many connections");
}

INodeLink::TFlowTerms TClientChannel::StartFlow(std::uint8_t id, std::uint8_t kind) {
    const std::uint32_t window = m_peerWindow;
    const bool windowed = window > 0 && kind != nodekind::UdpAssociation;
    const std::uint32_t grantStep = wire::GrantStep(m_timings.flowWindow);
    m_inboxes.StartFlow(id, windowed, window, grantStep);
    return {windowed, grantStep};
}

void TClientChannel::Spend(std::uint8_t id, std::size_t bytes) { m_inboxes.Spend(id, bytes); }

void TClientChannel::Release(std::uint8_t id) {
    m_inboxes.SetLive(id, false);
    m_nodeTable.Take(std::string(1, static_cast<char>(id)));
}

bool TClientChannel::TakeFrame(std::uint8_t id, std::string& frame) { return m_inboxes.Take(id, frame); }

int TClientChannel::NextFrame(std::uint8_t id, std::string& frame, int timeout) {
    const auto start = Clock::now();
    TWakeSignal& wake = m_inboxes.Wake(id);
    bool firstPass = true;
    while (firstPass || IsActive()) {
        firstPass = false;
        wake.Drain();
        if (m_inboxes.Take(id, frame)) return static_cast<int>(frame.size());
        if (!IsActive()) return -1;
        if (!m_conn->IsReady()) {
            Reconnect();
            continue;
        }
        int waitMs = ReaderWaitMs;
        if (timeout != -1) waitMs = std::clamp(timeout - ElapsedMs(start), 0, ReaderWaitMs);
        pollfd fd{wake.Fd(), POLLIN, 0};
        // A frame for the node is already there: taken on the next pass.
        if (m_inboxes.Await(id, &fd, 1, waitMs) < 0) continue;
        if (timeout != -1 && ElapsedMs(start) >= timeout) {
            return m_inboxes.Take(id, frame) ? static_cast<int>(frame.size()) : 0;
        }
    }
    return -1;
}

void TClientChannel::Pump(TChannelNode* node, TCommConn& client) {
    if (!node) RaiseCodeError(this, code::ValueNotSet, "");
    m_pump.Run(*node, client);
}

}  // namespace tarnwix
