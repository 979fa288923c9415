#include "channel/ClientChannel.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

#include "channel/ChannelNode.h"
#include "common/ErrorLog.h"
#include "common/FieldList.h"
#include "common/MessageTable.h"
#include "common/ProcessValues.h"
#include "platform/UrlParts.h"

namespace tarnwix {

namespace {

constexpr int EntryConnectFailure = 85;
constexpr int EntryReceiveDataError = 91;
constexpr int ReconnectAttempts = 8;
// Reads exactly count bytes (blocking); false when the connection ended first.
bool ReadExactly(TChannelConn& conn, std::string& into, std::size_t count) {
    into.assign(count, '\0');
    if (count == 0) return true;
    return conn.Receive(into.data(), static_cast<int>(count), -1) == static_cast<int>(count);
}

}  // namespace

TClientChannel::TClientChannel(TChannelTimings timings)
    : m_timings(timings),
      m_conn(std::make_unique<TChannelConn>(*this)),
      m_inboxes(timings.backlogCap) {
    m_worker.SetJob([this] { FlushMailbox(); });
}

TClientChannel::~TClientChannel() {
    Activate(false);
    m_worker.RequestStop();
    m_worker.Signal();
}

// ---- values ---------------------------------------------------------------

void TClientChannel::SetAccount(std::string account, std::string password) {
    std::lock_guard lock(m_valuesLock);
    m_account = std::move(account);
    m_password = std::move(password);
}

std::string TClientChannel::Account() const {
    std::lock_guard lock(m_valuesLock);
    return m_account;
}

std::string TClientChannel::Password() const {
    std::lock_guard lock(m_valuesLock);
    return m_password;
}

std::string TClientChannel::LoginTicket() const {
    std::lock_guard lock(m_valuesLock);
    return m_loginTicket;
}

void TClientChannel::SetRelayListHandler(std::function<void()> handler) {
    std::lock_guard lock(m_valuesLock);
    m_relayListHandler = std::move(handler);
}

// ---- start and stop -------------------------------------------------------

void TClientChannel::Activate(bool on) {
    if (on) {
        if (m_running) return;
        std::lock_guard reading(m_receiveLock);
        try {
            std::string host;
            int port = 0;
            int code = m_conn->Connect(host, port, -1);
            if (m_conn->IsReady()) NoteLoggedIn();
            m_running = m_conn->Connected();
            if (code != 0) {
                ErrorCount.fetch_add(1);
                RaiseCodeError(this, code, m_conn->OpenFailureText());
            }
        } catch (...) {
            m_running = false;
            m_conn->Close();
        }
        return;
    }

    if (m_conn->IsReady() && m_running) LogOut();
    {
        std::lock_guard lock(m_valuesLock);
        m_loginTicket.clear();
    }
    StopRunning();
    // Whoever reads or reconnects is woken by the shutdown; the close itself
    // waits until no reader polls the socket.
    int socket = m_conn->Handle();
    if (socket >= 0) m_conn->Close();
    std::lock_guard reading(m_receiveLock);
    m_conn->Close();
    NoteConnectionLost();
}

void TClientChannel::StopRunning() {
    {
        std::lock_guard lock(m_stopLock);
        m_running = false;
    }
    m_stopped.notify_all();
    {
        std::lock_guard lock(m_mailboxLock);
    }
    m_mailboxFreed.Signal();
    m_mailboxChanged.notify_all();
    m_inboxes.WakeAll();
}

bool TClientChannel::SleepUnlessStopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(m_stopLock);
    m_stopped.wait_for(lock, duration, [this] { return !m_running || m_hurries != m_hurriesSeen; });
    m_hurriesSeen = m_hurries;
    return m_running;
}

void TClientChannel::HurryReconnect() {
    {
        std::lock_guard lock(m_stopLock);
        ++m_hurries;
    }
    m_stopped.notify_all();
}

void TClientChannel::NoteLoggedIn() {
    ++m_generation;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char text[INET6_ADDRSTRLEN] = {};
    if (::getpeername(m_conn->Handle(), reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        if (peer.ss_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
        else if (peer.ss_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
    }
    std::lock_guard lock(m_valuesLock);
    m_peerAddress = text;
}

std::string TClientChannel::PeerAddress() const {
    if (!m_conn->IsReady()) return {};
    std::lock_guard lock(m_valuesLock);
    return m_peerAddress;
}

// ---- login ----------------------------------------------------------------

void TClientChannel::Login(TChannelConn& conn) {
    for (;;) {
        if (!conn.Connected()) return;

        bool ticketLogin;
        bool offered = true;
        std::string body;
        {
            std::lock_guard lock(m_valuesLock);
            ticketLogin = !m_loginTicket.empty();
            body = BuildLoginBody(m_loginTicket, m_account, m_password, RelayListVersion.load(),
                                  m_timings.flowWindow, m_timings.offerEcho);
            if (body.size() > MaxLoginBody) {
                // An account that fits only without the offers logs in
                // without them (the account dialog checks the plain login).
                offered = false;
                body = BuildLoginBody(m_loginTicket, m_account, m_password, RelayListVersion.load());
            }
        }
        if (body.size() > MaxLoginBody) {
            RaiseCodeError(this, -996, "Account and password are too long for the login");
        }
        std::string request = BuildLoginRequest(body);
        if (conn.SendText(request) != static_cast<int>(request.size())) {
            RaiseCodeError(this, -997, "");
        }

        if (conn.WaitData(m_timings.loginReplyTimeoutMs) <= 0) {
            ErrorCount.fetch_add(1);
            RaiseCodeError(this, -995, MessageText(EntryReceiveDataError));
        }
        std::string header, lengthBytes, replyBody;
        if (!ReadExactly(conn, header, 2)) RaiseCodeError(this, -998, "");
        std::size_t length = 0;
        if (auto shortLength = ReplyShortLength(header)) {
            length = *shortLength;
        } else {
            if (!ReadExactly(conn, lengthBytes, 2)) RaiseCodeError(this, -998, "");
            length = ReplyLongLength(lengthBytes);
        }
        if (!ReadExactly(conn, replyBody, length)) RaiseCodeError(this, -998, "");

        LoginReply reply = ParseLoginReply(replyBody);
        if (auto handler = NoticeHandler.Get()) handler(reply.notice);

        switch (reply.status) {
        case loginstatus::Success:
        case loginstatus::SuccessHttp: {
            std::function<void()> relayListHandler;
            {
                std::lock_guard lock(m_valuesLock);
                m_loginTicket = reply.ticket;
                relayListHandler = m_relayListHandler;
            }
            if (reply.memberLevel) m_memberLevel = *reply.memberLevel;
            // Flow control holds from this login on; with it every node's
            // frames stay within a window, and the backlog cap is only a guard.
            const std::uint32_t peerWindow = offered && m_timings.flowWindow > 0 ? reply.flowWindow.value_or(0) : 0;
            m_echoAgreed = offered && m_timings.offerEcho && reply.echo;
            m_peerWindow = peerWindow;
            m_inboxes.SetCap(peerWindow > 0 ? std::max<std::size_t>(m_timings.backlogCap,
                                                                    (MaxNodeId + 1) * std::size_t{m_timings.flowWindow})
                                            : m_timings.backlogCap);
            if (!reply.relayListOrUrl.empty()) {
                RelayList.Set(reply.relayListOrUrl);
                RelayListVersion = reply.relayListVersion;
                if (relayListHandler) relayListHandler();
            }
            if (!reply.providerInfo.empty()) ProviderInfo.Set(reply.providerInfo);
            return;
        }
        case loginstatus::Redirect: {
            conn.Close();
            TUrlParts url = SplitUrl(reply.relayListOrUrl);
            if (url.error != 0) RaiseCodeError(this, url.error, "");
            {
                std::lock_guard lock(m_valuesLock);
                m_loginTicket.clear();
            }
            std::string host = url.host;
            int port = url.port;
            conn.PrepareRedirect(url.scheme == "https");
            int code = conn.Connect(host, port, -1);
            // The nested Connect ran a whole login on the new relay: once it is
            // logged in there is nothing left to send on this connection.
            if (conn.IsReady()) return;
            if (conn.Connected()) continue;
            const std::string why = conn.OpenFailureText();
            RaiseCodeError(this, code, MessageText(EntryConnectFailure) + (why.empty() ? "" : ": " + why));
        }
        case loginstatus::Refused:
            if (ticketLogin) {
                conn.Close();
                {
                    std::lock_guard lock(m_valuesLock);
                    m_loginTicket.clear();
                }
                std::string host;
                int port = 0;
                int code = conn.TSSLConn::Open(host, port, -1);
                if (conn.Connected()) continue;
                ErrorCount.fetch_add(1);
                RaiseCodeError(this, code, MessageText(EntryConnectFailure));
            }
            [[fallthrough]];
        default:
            ErrorCount.fetch_add(1);
            RaiseCodeError(this, 0, reply.failureText);
        }
    }
}

// ---- reconnect ------------------------------------------------------------

void TClientChannel::Reconnect() {
    std::lock_guard reading(m_receiveLock);
    if (m_conn->IsReady()) return;
    if (!m_running) return;
    NoteConnectionLost();
    // A connection that opened but did not log in is of no use to a new login.
    if (m_conn->Connected()) m_conn->Close();
    ServiceState = ServiceStarting;
    for (int attempt = 0; attempt < ReconnectAttempts; ++attempt) {
        if (!SleepUnlessStopped(m_timings.reconnectStep * (attempt * attempt))) break;
        std::string host;
        int port = 0;
        int code = m_conn->Connect(host, port, -1);
        if (code != 0) FormatErrorText(this, code, m_conn->OpenFailureText());
        if (m_conn->IsReady()) {
            NoteLoggedIn();
            break;
        }
        if (m_conn->Connected()) m_conn->Close();
    }
    ServiceState = ServiceRunning;
    if (!m_conn->IsReady()) {
        bool wasRunning = m_running;
        StopRunning();
        if (wasRunning) {
            ErrorCount.fetch_add(1);
            RaiseCodeError(this, -998, "");
        }
    }
}

void TClientChannel::NoteConnectionLost() {
    std::uint64_t generation = m_generation;
    std::uint64_t lost = m_lostGeneration;
    if (generation == 0 || lost == generation) return;
    if (!m_lostGeneration.compare_exchange_strong(lost, generation)) return;
    m_inboxes.CloseGeneration(generation);
}

void TClientChannel::NoteSent(std::string_view payload) {
    // An open request ties its node to the connection that carried it.
    if (payload.empty() || payload[0] != 0) return;
    if (FindField(payload, 0, 2) != std::string(1, '\0')) return;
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
    for (int step = 0; step < 64; ++step) {
        id = (id + 1) % 64;
        if (id == 0) id = 1;
        if (id == m_lastNodeId) break;
        std::string key(1, static_cast<char>(id));
        std::size_t index = 0;
        if (table.Find(key, index)) continue;
        auto node = std::make_unique<TChannelNode>(*this, id, kind);
        table.Add(key, node.get());
        m_lastNodeId = static_cast<std::uint8_t>(id);
        m_inboxes.SetLive(static_cast<std::uint8_t>(id), true);
        return node;
    }
    RaiseCodeError(this, 0, "Too many connections");
}

void TClientChannel::StartFlow(TChannelNode& node) {
    const std::uint32_t window = m_peerWindow;
    const bool windowed = window > 0 && node.NodeKind() != nodekind::UdpAssociation;
    node.m_windowed = windowed;
    node.m_grantStep = wire::GrantStep(m_timings.flowWindow);
    node.m_untold = 0;
    m_inboxes.StartFlow(static_cast<std::uint8_t>(node.NodeId()), windowed, window);
}

void TClientChannel::RemoveNode(TChannelNode& node) {
    auto id = static_cast<std::uint8_t>(node.NodeId());
    m_inboxes.SetLive(id, false);
    m_nodeTable.Take(std::string(1, static_cast<char>(id)));
}

}  // namespace tarnwix
