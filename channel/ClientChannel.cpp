#include "channel/ClientChannel.h"

#include <poll.h>

#include <algorithm>
#include <thread>

#include "channel/ChannelNode.h"
#include "channel/TrafficCounters.h"
#include "common/ErrorLog.h"
#include "common/FieldList.h"
#include "common/MessageTable.h"
#include "common/ProcessValues.h"
#include "platform/UrlParts.h"

namespace tarnwix {

namespace {

constexpr int EntryConnectFailure = 85;
constexpr int EntryReceiveDataError = 91;
constexpr int ReaderWaitMs = 100;   // longest idle wait for channel data in one pass
constexpr int PumpWaitMs = 200;     // longest idle wait of the pump
constexpr int ReconnectAttempts = 8;
// Queued and unwritten frames beyond which a sender waits: a few whole data
// frames, so that the worker writes several at once while senders fill more.
constexpr std::size_t MailboxCap = 256 * 1024;
// One receive from the connection takes up to this much.
constexpr std::size_t ReadChunk = 256 * 1024;

// Fills in the packet's first two bytes: the length of the payload after them
// (an oversized packet is refused when it is written).
void SetHeader(std::string& packet) {
    const std::size_t length = packet.size() - 2;
    packet[0] = static_cast<char>(length & 0xFF);
    packet[1] = static_cast<char>((length >> 8) & 0xFF);
}

using Clock = std::chrono::steady_clock;

int ElapsedMs(Clock::time_point start) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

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
            if (m_conn->IsReady()) ++m_generation;
            m_running = m_conn->Connected();
            if (code != 0) {
                ErrorCount.fetch_add(1);
                RaiseCodeError(this, code, "");
            }
        } catch (...) {
            m_running = false;
            m_conn->Close();
        }
        return;
    }

    if (m_conn->Connected() && m_running) {
        PostFrame(nullptr, {});  // the logout frame
        std::unique_lock lock(m_mailboxLock);
        m_mailboxChanged.wait_for(lock, std::chrono::milliseconds(m_timings.logoutWaitMs),
                                  [this] { return m_mailboxBytes == 0; });
    }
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
    m_stopped.wait_for(lock, duration, [this] { return !m_running; });
    return m_running;
}

// ---- login ----------------------------------------------------------------

void TClientChannel::Login(TChannelConn& conn) {
    for (;;) {
        if (!conn.Connected()) return;

        bool ticketLogin;
        std::string body;
        {
            std::lock_guard lock(m_valuesLock);
            ticketLogin = !m_loginTicket.empty();
            body = BuildLoginBody(m_loginTicket, m_account, m_password, RelayListVersion.load());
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
            int code = conn.Connect(host, port, -1);
            // The nested Connect ran a whole login on the new relay: once it is
            // logged in there is nothing left to send on this connection.
            if (conn.IsReady()) return;
            if (conn.Connected()) continue;
            RaiseCodeError(this, code, MessageText(EntryConnectFailure));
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
        if (code != 0) FormatErrorText(this, code, "");
        if (m_conn->IsReady()) {
            ++m_generation;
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

void TClientChannel::RemoveNode(TChannelNode& node) {
    auto id = static_cast<std::uint8_t>(node.NodeId());
    m_inboxes.SetLive(id, false);
    m_nodeTable.Take(std::string(1, static_cast<char>(id)));
}

// ---- sending --------------------------------------------------------------

int TClientChannel::PostFrame(TChannelNode* target, std::string_view data) {
    return PostData(target, data, {});
}

int TClientChannel::PostData(TChannelNode* target, std::string_view data,
                             const std::function<void()>& whileWaiting) {
    if (!m_running) return -1;
    if (!target) {
        std::string packet = SparePacket();
        packet.assign(3, '\0');
        packet.append(data);
        return PostPacket(std::move(packet)) < 0 ? -1 : static_cast<int>(data.size());
    }
    const char id = static_cast<char>(target->NodeId());
    if (data.empty()) return PostPacket(std::string{'\0', '\0', id}) < 0 ? -1 : 0;
    // Larger stream data goes as several frames, so that no frame is too long
    // to send.
    std::size_t posted = 0;
    while (posted < data.size()) {
        std::size_t piece = std::min(MaxFrameData, data.size() - posted);
        std::string packet = SparePacket();
        packet.assign({'\0', '\0', id});
        packet.append(data.substr(posted, piece));
        if (PostPacket(std::move(packet), true, whileWaiting) < 0) return -1;
        posted += piece;
    }
    return static_cast<int>(posted);
}

std::string TClientChannel::SparePacket() {
    std::lock_guard lock(m_mailboxLock);
    return m_sparePackets.Take();
}

int TClientChannel::PostPacket(std::string packet, bool mayRead,
                               const std::function<void()>& whileWaiting) {
    SetHeader(packet);
    std::vector<std::string> strays;
    int result = -1;
    bool direct = false;
    bool kickWorker = false;
    for (;;) {
        {
            std::lock_guard lock(m_mailboxLock);
            if (!m_running) break;
            if (!m_writing && m_mailbox.empty() && packet.size() <= MaxPacketSize) {
                // Nothing queued and nobody writing: no need to wake the
                // worker for it (every frame of a request and its answer would
                // wait for a thread switch).
                m_writing = true;
                m_mailboxBytes += packet.size();
                direct = true;
                result = 0;
                break;
            }
            if (m_mailboxBytes < MailboxCap) {
                // Whoever is writing hands over to the worker when done.
                kickWorker = !m_writing;
                m_mailboxBytes += packet.size();
                m_mailbox.push_back({std::move(packet), 0});
                result = 0;
                break;
            }
            // Drained under the lock: the worker makes room under it and
            // signals afterwards, so no freeing is missed.
            m_mailboxFreed.Drain();
            ++m_postersWaiting;
        }
        if (whileWaiting) whileWaiting();
        bool read = false;
        if (mayRead && m_conn->IsReady() && !m_inboxes.OverCap() && m_receiveLock.try_lock()) {
            {
                std::lock_guard reading(m_receiveLock, std::adopt_lock);
                read = ReadWhenReadable(ReaderWaitMs, m_mailboxFreed.Fd(), strays);
            }
            m_inboxes.HandOff();
        }
        if (!read) {
            pollfd fd{m_mailboxFreed.Fd(), POLLIN, 0};
            ::poll(&fd, 1, ReaderWaitMs);
        }
        std::lock_guard lock(m_mailboxLock);
        --m_postersWaiting;
    }
    if (direct) WriteDirectly(std::move(packet));
    if (kickWorker) m_worker.Signal();
    for (auto& close : strays) PostPacket(PacketOf(close), false);
    return result;
}

void TClientChannel::WriteDirectly(std::string packet) {
    std::size_t sent = 0;
    const std::uint64_t generation = m_generation;
    if (m_conn->IsReady()) {
        const std::string_view whole = packet;
        sent = static_cast<std::size_t>(std::max(0, m_conn->SendPieces(&whole, 1, false)));
        if (sent > 0) NoteSent(whole.substr(2));
    }
    bool wakeWorker = false;
    {
        std::lock_guard lock(m_mailboxLock);
        m_writing = false;
        if (sent == packet.size()) {
            m_mailboxBytes -= sent;
            m_sparePackets.Keep(packet);
            // Senders that came meanwhile queued behind this one.
            wakeWorker = !m_mailbox.empty();
        } else {
            // The rest goes first, by the worker, which may wait for the
            // socket (or reconnect when nothing of it went out).
            m_mailboxBytes -= sent;
            m_mailbox.push_front({packet.substr(sent), sent > 0 ? generation : 0});
            wakeWorker = true;
        }
        if (m_postersWaiting > 0) m_mailboxFreed.Signal();
    }
    m_mailboxChanged.notify_all();
    if (wakeWorker) m_worker.Signal();
}

void TClientChannel::FlushMailbox() {
    for (;;) {
        std::deque<TOutgoing> batch;
        {
            std::lock_guard lock(m_mailboxLock);
            m_worker.Reset();
            // A sender writing its own frame hands over when it is done.
            if (m_writing || m_mailbox.empty()) return;
            m_writing = true;
            batch.swap(m_mailbox);
        }
        // The batch still counts as queued while it is written, so that the
        // logout's wait ends only once its frame is out; the mailbox lock is
        // not held, so that a reconnect here never waits on a thread that is
        // posting.
        std::size_t batchBytes = 0;
        for (const TOutgoing& out : batch) batchBytes += out.bytes.size();
        try {
            while (m_running) {
                if (!m_conn->IsReady()) {
                    Reconnect();
                    continue;
                }
                std::vector<std::string_view> pieces;
                pieces.reserve(batch.size());
                std::size_t total = 0;
                for (const TOutgoing& out : batch) {
                    // The rest of a packet begun on a lost connection.
                    if (out.resumeOf != 0 && out.resumeOf != m_generation) continue;
                    if (out.resumeOf == 0 && out.bytes.size() > MaxPacketSize) {
                        // It can never be sent (its error line is logged); it
                        // must not block every later frame.
                        try {
                            std::string oversized = out.bytes;
                            SetPacketLength(oversized);  // raises -996
                        } catch (...) {
                        }
                        continue;
                    }
                    pieces.push_back(out.bytes);
                    total += out.bytes.size();
                }
                if (static_cast<std::size_t>(m_conn->SendPieces(pieces.data(), pieces.size())) == total) {
                    for (const TOutgoing& out : batch)
                        if (out.resumeOf == 0) NoteSent(std::string_view(out.bytes).substr(2));
                    break;
                }
            }
        } catch (...) {
            // A reconnect that gave up: its error line is logged; the frames
            // go with the channel.
        }
        {
            std::lock_guard lock(m_mailboxLock);
            m_writing = false;
            m_mailboxBytes -= batchBytes;
            for (TOutgoing& out : batch) m_sparePackets.Keep(out.bytes);
            if (m_postersWaiting > 0) m_mailboxFreed.Signal();
        }
        m_mailboxChanged.notify_all();
    }
}

void TClientChannel::PostStrays(std::vector<std::string>& strays) {
    for (auto& close : strays) PostPacket(PacketOf(close), false);
    strays.clear();
}

// ---- receiving ------------------------------------------------------------

bool TClientChannel::TakeInto(TChannelNode& node) {
    return m_inboxes.Take(static_cast<std::uint8_t>(node.NodeId()), node.m_pending);
}

bool TClientChannel::ReadChannelFrames(std::vector<std::string>& strays) {
    // Bytes left from an earlier connection belong to no frame of this one.
    if (m_readGeneration != m_generation) {
        m_readGeneration = m_generation;
        m_readUsed = 0;
    }
    if (m_readBuffer.size() < m_readUsed + ReadChunk) m_readBuffer.resize(m_readUsed + ReadChunk);
    // No more than the backlog may still take, so that the cap holds to
    // within the one frame that a read may complete.
    const std::size_t want = std::clamp<std::size_t>(m_inboxes.Room(), 1, ReadChunk);
    const int got = m_conn->ReceiveWaiting(m_readBuffer.data() + m_readUsed, static_cast<int>(want));
    if (got == 0) return false;
    if (got < 0) {
        // A frame cut short goes with the connection.
        m_readUsed = 0;
        NoteConnectionLost();
        return false;
    }
    m_readUsed += static_cast<std::size_t>(got);
    std::size_t at = 0;
    while (m_readUsed - at >= 2) {
        const std::size_t length = DecodeInt16(std::string_view(m_readBuffer.data() + at, 2));
        if (m_readUsed - at - 2 < length) break;
        std::string payload = m_inboxes.SpareBuffer();
        payload.assign(m_readBuffer.data() + at + 2, length);
        at += 2 + length;
        if (!payload.empty() && payload[0] != 0)
            BytesReceived.fetch_add(static_cast<std::uint32_t>(payload.size() - 1));
        Route(std::move(payload), strays);
    }
    if (at > 0) {
        std::copy(m_readBuffer.begin() + static_cast<std::ptrdiff_t>(at),
                  m_readBuffer.begin() + static_cast<std::ptrdiff_t>(m_readUsed), m_readBuffer.begin());
        m_readUsed -= at;
    }
    return true;
}

void TClientChannel::Route(std::string payload, std::vector<std::string>& strays) {
    if (payload.empty()) return;
    auto id = FrameNodeId(payload);
    if (!id || *id == 0 || *id > MaxNodeId) {
        // No node can take it, and answering would name no node (or node 0,
        // which is the logout).
        FormatErrorText(this, 0, "Frame without a node id dropped");
        return;
    }
    std::size_t length = payload.size();
    if (!m_inboxes.Deliver(*id, std::move(payload)) && length > 1)
        strays.push_back(std::string(1, static_cast<char>(*id)));
}

bool TClientChannel::ReadWhenReadable(int waitMs, int extraFd,
                                      std::vector<std::string>& strays) {
    std::unique_lock connLock(m_conn->ConnLock());
    int socket = m_conn->Handle();
    if (socket < 0) {
        connLock.unlock();
        return false;
    }
    pollfd fds[2] = {{socket, POLLIN, 0}, {extraFd, POLLIN, 0}};
    int ready = ::poll(fds, extraFd >= 0 ? 2 : 1, waitMs);
    if (ready < 0) {
        m_conn->WaitData(0);  // closes a broken connection
        return false;
    }
    if (ready == 0 || fds[0].revents == 0) return false;
    return ReadChannelFrames(strays);
}

int TClientChannel::ReadNodeFrame(TChannelNode& node, int timeout) {
    const auto start = Clock::now();
    const auto id = static_cast<std::uint8_t>(node.NodeId());
    TWakeSignal& wake = m_inboxes.Wake(id);
    bool firstPass = true;
    while (firstPass || m_running) {
        firstPass = false;
        wake.Drain();
        if (TakeInto(node)) return static_cast<int>(node.m_pending.size());
        if (!m_running) return -1;
        if (!m_conn->IsReady()) {
            Reconnect();
            continue;
        }
        int waitMs = ReaderWaitMs;
        if (timeout != -1) waitMs = std::clamp(timeout - ElapsedMs(start), 0, ReaderWaitMs);

        if (m_receiveLock.try_lock()) {
            std::vector<std::string> strays;
            bool taken = false, read = false;
            {
                std::lock_guard reading(m_receiveLock, std::adopt_lock);
                taken = TakeInto(node);
                if (!taken) {
                    if (m_inboxes.OverCap()) {
                        pollfd fd{wake.Fd(), POLLIN, 0};
                        ::poll(&fd, 1, waitMs);
                    } else {
                        read = ReadWhenReadable(waitMs, wake.Fd(), strays);
                    }
                }
            }
            m_inboxes.HandOff();
            PostStrays(strays);
            if (taken) return static_cast<int>(node.m_pending.size());
            if (read) continue;
        } else {
            if (!m_inboxes.BeginWaiting(id)) {
                pollfd fd{wake.Fd(), POLLIN, 0};
                ::poll(&fd, 1, waitMs);
            }
            m_inboxes.EndWaiting(id);
        }
        if (timeout != -1 && ElapsedMs(start) >= timeout) {
            if (TakeInto(node)) return static_cast<int>(node.m_pending.size());
            return 0;
        }
    }
    return -1;
}

// ---- pump -----------------------------------------------------------------

bool TClientChannel::IdleWait(TChannelNode& node, TCommConn& client, int waitMs) {
    const auto id = static_cast<std::uint8_t>(node.NodeId());
    TWakeSignal& wake = m_inboxes.Wake(id);
    wake.Drain();
    if (m_inboxes.HasFrame(id)) return true;
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {wake.Fd(), POLLIN, 0};
    const int clientSocket = client.Handle();
    if (clientSocket >= 0) fds[count++] = {clientSocket, POLLIN, 0};
    const bool clientPolled = clientSocket >= 0;
    auto clientReady = [&] { return !clientPolled || fds[1].revents != 0; };

    std::vector<std::string> strays;
    if (m_conn->IsReady() && !m_inboxes.OverCap() && m_receiveLock.try_lock()) {
        // This thread reads the channel for every node while it idles.
        bool ready = false;
        {
            std::lock_guard reading(m_receiveLock, std::adopt_lock);
            std::unique_lock connLock(m_conn->ConnLock());
            int channelSocket = m_conn->Handle();
            if (channelSocket >= 0) fds[count++] = {channelSocket, POLLIN, 0};
            int polled = ::poll(fds, count, waitMs);
            if (polled > 0 && channelSocket >= 0 && fds[count - 1].revents != 0) ReadChannelFrames(strays);
            ready = polled != 0 && clientReady();
        }
        m_inboxes.HandOff();
        PostStrays(strays);
        return ready;
    }
    int polled = 0;
    if (!m_inboxes.BeginWaiting(id)) polled = ::poll(fds, count, waitMs);
    else polled = -1;  // a frame came: the client is looked at as well
    m_inboxes.EndWaiting(id);
    return polled != 0 && (polled < 0 || clientReady());
}

bool TClientChannel::SendPendingData(TChannelNode& node, TCommConn& client) {
    std::string& frame = node.m_pending;
    const int size = static_cast<int>(frame.size() - 1);
    const bool sent = client.Send(frame.data() + 1, size) == size;
    frame.clear();
    return sent;
}

void TClientChannel::DeliverWaiting(TChannelNode& node, TCommConn& client) {
    const char id = static_cast<char>(node.NodeId());
    if (!client.Connected()) return;
    for (;;) {
        if (node.m_pending.empty() && !TakeInto(node)) return;
        if (node.m_pending.size() < 2 || node.m_pending[0] != id) return;
        if (!SendPendingData(node, client)) return;
    }
}

void TClientChannel::Pump(TChannelNode* node, TCommConn& client) {
    if (!node) RaiseCodeError(this, -994, "");
    const auto id = static_cast<std::uint8_t>(node->NodeId());
    std::string data;
    // Each pass looks only at what the last wait saw: frames already taken
    // off the channel for the node, and the client when its socket stirred.
    bool clientStirred = true;
    do {
        // The relay's ends of the nodes went with a lost connection; the node
        // gets its close frame and the pump ends its client. A new node's
        // traffic reconnects.
        if (!m_conn->Connected()) NoteConnectionLost();

        int a = 0;
        if (!node->m_pending.empty() || m_inboxes.HasFrame(id)) a = node->WaitData(0);
        if (a == 0 && !node->Connected()) break;
        if (a == 0 && !node->m_pending.empty()) {
            // A late open result: it sets the node's state.
            node->ReceiveText(data, 0);
            continue;
        }
        int b = 0;
        if (clientStirred) {
            b = client.WaitData(0);
            if (b == -1) return;
            if (b == 0 && !client.Connected()) break;
        }

        // The node's data goes to the client straight from its frame, and so
        // does every further data frame already waiting for it.
        if (a > 0) DeliverWaiting(*node, client);
        if (b > 0 && client.ReceiveText(data, -1) > 0) {
            // While its data waits for the mailbox, the node's own frames keep
            // going to the client: the relay may wait for them to be read
            // before it takes more.
            int posted = PostData(node, data, [&] { DeliverWaiting(*node, client); });
            if (posted > 0) BytesSent.fetch_add(static_cast<std::uint32_t>(posted));
        }
        // A pass that moved something only looks whether more has come.
        clientStirred = IdleWait(*node, client, a > 0 || b > 0 ? 0 : PumpWaitMs);
    } while (m_running && client.Connected());
    client.Close();
}

}  // namespace tarnwix
