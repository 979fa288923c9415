#include "proxy/LocalService.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <future>

// clang-format off
// Ahead of the channel's headers: channel/LoginExchange.h uses its names
// without including it yet.
#include "common/ChannelWire.h"
// clang-format on
#include "channel/ClientChannel.h"
#include "channel/ChannelNode.h"
#include "common/ErrorCodes.h"
#include "common/ErrorLog.h"
#include "common/FieldList.h"
#include "common/MessageTable.h"
#include "common/SocketHelpers.h"
#include "common/WithinTime.h"
#include "proxy/ClientReader.h"
#include "proxy/HttpTarget.h"
#include "proxy/PortText.h"
#include "proxy/SocksMessages.h"
#include "proxy/UdpAssociation.h"

namespace tarnwix {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kSocksMessageCap = 8 * 1024;

constexpr std::uint8_t kNodeConnect = 0;
constexpr std::uint8_t kNodeUdp = 1;
constexpr std::uint8_t kNodeBind = 2;
constexpr std::uint8_t kNodeHttp = 4;

// After a failed accept: long enough that a full descriptor table does not
// spin the loop, short enough that nobody notices once it has room again.
constexpr std::chrono::milliseconds kFailedAcceptPause{100};
// Refused connections leave at most one error line in this time.
constexpr auto kRefusalLineGap = std::chrono::seconds(1);

using std::chrono::milliseconds;

std::string TwoBytes(int first, int second) { return std::string{static_cast<char>(first), static_cast<char>(second)}; }

const std::string& ConnectFailureText() { return MessageText(entry::ConnectFailure); }

milliseconds Left(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, milliseconds(0));
}

}  // namespace

struct TLocalService::TClient {
    TClient(asio::ip::tcp::socket& s, std::shared_ptr<const TServiceSetup> run)
        : socket(s), setup(std::move(run)), times(setup->times), reader(s, milliseconds(times.messagePieces)) {}
    // The node goes on every way out of the connection: its close frame
    // tells the relay (closing twice is harmless).
    ~TClient() {
        if (node) node->Close();
    }
    TClient(const TClient&) = delete;
    TClient& operator=(const TClient&) = delete;

    asio::ip::tcp::socket& socket;
    TClientSlot* slot = nullptr;  // what the connections' snapshot shows of it
    const std::shared_ptr<const TServiceSetup> setup;
    const HandshakeTimes& times;
    TClientReader reader;
    std::shared_ptr<TChannelNode> node;
};

TLocalService::TLocalService(asio::io_context& loop, TClientChannel& channel)
    : m_loop(loop), m_channel(channel), m_ended(loop.get_executor()) {}

TLocalService::~TLocalService() {
    const bool anything = m_active.load() || m_connectionCount.load() > 0 || m_acceptLoops.load() > 0;
    if (anything && !m_loop.stopped()) Stop();
}

// ---- settings ----

int TLocalService::SocksPort() const {
    std::lock_guard lock(m_setupLock);
    return m_setup.socksPort;
}

int TLocalService::HttpPort() const {
    std::lock_guard lock(m_setupLock);
    return m_setup.httpPort;
}

namespace {
void RemoveLast(std::vector<int>& ports, int port) {
    auto it = std::find(ports.rbegin(), ports.rend(), port);
    if (it != ports.rend()) ports.erase(std::next(it).base());
}
}  // namespace

void TLocalService::SetSocksPort(int port) {
    std::lock_guard lock(m_setupLock);
    RemoveLast(m_setup.bindings, m_setup.socksPort);
    m_setup.socksPort = port;
}

void TLocalService::SetHttpPort(int port) {
    std::lock_guard lock(m_setupLock);
    RemoveLast(m_setup.bindings, m_setup.httpPort);
    m_setup.httpPort = port;
}

void TLocalService::SetLocalConnectOnly(bool on) {
    std::lock_guard lock(m_setupLock);
    m_setup.localConnectOnly = on;
}

bool TLocalService::LocalConnectOnly() const {
    std::lock_guard lock(m_setupLock);
    return m_setup.localConnectOnly;
}

std::vector<PortMapping> TLocalService::Mappings() const {
    std::lock_guard lock(m_setupLock);
    return m_setup.mappings;
}

void TLocalService::SetMappings(std::vector<PortMapping> mappings) {
    std::lock_guard lock(m_setupLock);
    m_setup.mappings = std::move(mappings);
}

std::vector<int> TLocalService::Bindings() const {
    std::lock_guard lock(m_setupLock);
    return m_setup.bindings;
}

void TLocalService::AddBinding(int port) {
    std::lock_guard lock(m_setupLock);
    if (std::find(m_setup.bindings.begin(), m_setup.bindings.end(), port) == m_setup.bindings.end())
        m_setup.bindings.push_back(port);
}

void TLocalService::RemoveBinding(int port) {
    std::lock_guard lock(m_setupLock);
    RemoveLast(m_setup.bindings, port);
}

bool TLocalService::HasBinding(int port) const {
    std::lock_guard lock(m_setupLock);
    return std::find(m_setup.bindings.begin(), m_setup.bindings.end(), port) != m_setup.bindings.end();
}

void TLocalService::SetHandshakeTimes(const HandshakeTimes& times) {
    std::lock_guard lock(m_setupLock);
    m_setup.times = times;
}

void TLocalService::SetMaxConnections(int count) {
    std::lock_guard lock(m_setupLock);
    m_setup.maxConnections = count;
}

void TLocalService::SetPortBusyNotice(std::function<void(const std::string&)> notice) {
    std::lock_guard lock(m_setupLock);
    m_portBusyNotice = std::move(notice);
}

// ---- the open connections ----

std::vector<TConnectionInfo> TLocalService::Connections() {
    std::vector<TConnectionInfo> snapshot;
    RunOnLoopAndWait([&] {
        snapshot.reserve(m_clients.size());
        for (const TClientSlot& slot : m_clients) {
            TConnectionInfo info = slot.info;
            if (const std::shared_ptr<TChannelNode> node = slot.node.lock()) {
                info.bytesSent = node->BytesSent();
                info.bytesReceived = node->BytesReceived();
            }
            snapshot.push_back(std::move(info));
        }
    });
    return snapshot;
}

bool TLocalService::CloseConnection(std::uint64_t id) {
    bool found = false;
    RunOnLoopAndWait([&] {
        for (TClientSlot& slot : m_clients) {
            if (slot.info.id != id) continue;
            // As a stop ends it: the coroutine sees its socket closed.
            std::error_code ignored;
            slot.socket.close(ignored);
            slot.cancel.emit(asio::cancellation_type::terminal);
            found = true;
            break;
        }
    });
    return found;
}

// ---- start and stop ----

template <class F>
void TLocalService::RunOnLoopAndWait(F&& work) {
    if (m_loop.get_executor().running_in_this_thread()) {
        work();
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    asio::post(m_loop, [&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

TServiceSetup TLocalService::SetupForStart() {
    std::lock_guard lock(m_setupLock);
    // The service ports listen first, SOCKS before HTTP; equal ports share
    // one listener.
    for (int port : {m_setup.socksPort, m_setup.httpPort}) {
        if (std::find(m_setup.bindings.begin(), m_setup.bindings.end(), port) == m_setup.bindings.end())
            m_setup.bindings.push_back(port);
    }
    return m_setup;
}

void TLocalService::Start() {
    if (m_active.load()) return;
    auto setup = std::make_shared<const TServiceSetup>(SetupForStart());
    std::function<void(const std::string&)> notice;
    {
        std::lock_guard lock(m_setupLock);
        notice = m_portBusyNotice;
    }
    for (int port : {setup->socksPort, setup->httpPort}) {
        if (!IsPortFree(port) && notice)
            notice(MessageText(entry::Port) + " " + std::to_string(port) + " " + NotAvailableText(""));
    }
    RunOnLoopAndWait([&] { OpenListeners(setup); });
    m_active = true;
}

void TLocalService::OpenListeners(std::shared_ptr<const TServiceSetup> setup) {
    TListeners opened;
    for (int port : setup->bindings) {
        int fd = -1;
        try {
            // Throws; `opened` closes the others.
            fd = OpenServicePort(port, setup->localConnectOnly);
        } catch (const std::system_error& e) {
            const bool servicePort = port == setup->socksPort || port == setup->httpPort;
            if (servicePort || e.code() == std::errc::too_many_files_open) throw;
            // A mapping's port that cannot listen (taken, or below 1024 for a
            // user) ends that mapping alone: SOCKS, HTTP and the other
            // mappings still start.
            ++ErrorCount;
            FormatErrorText(this, SocketErrorFromErrno(e.code().value()),
                            "The port mapping on port " + std::to_string(port) + " cannot listen");
            continue;
        }
        std::error_code error;
        opened.emplace_back(m_loop).assign(asio::ip::tcp::v4(), fd, error);
        if (error) {
            opened.pop_back();
            ::close(fd);
            throw std::system_error(error, "Port " + std::to_string(port));
        }
    }
    m_refusedSinceLine = 0;
    m_acceptFailureLogged = false;
    while (!opened.empty()) {
        m_listeners.splice(m_listeners.end(), opened, opened.begin());
        const TListeners::iterator listener = std::prev(m_listeners.end());
        ++m_acceptLoops;
        asio::co_spawn(m_loop, Accept(*listener, setup), [this, listener](std::exception_ptr error) {
            m_listeners.erase(listener);
            --m_acceptLoops;
            m_ended.NotifyAll();
            ReportEnd(error, "Accepting connections");
        });
    }
}

void TLocalService::CloseEverything() {
    std::error_code ignored;
    for (asio::ip::tcp::acceptor& listener : m_listeners) listener.close(ignored);
    // A connection may wait on its node rather than on its socket: the
    // cancellation reaches whatever it waits for.
    for (TClientSlot& slot : m_clients) {
        slot.socket.close(ignored);
        slot.cancel.emit(asio::cancellation_type::terminal);
    }
}

asio::awaitable<void> TLocalService::StopAndWait() {
    CloseEverything();
    while (m_connectionCount.load() > 0 || m_acceptLoops.load() > 0) co_await m_ended.Wait();
}

void TLocalService::Stop() {
    m_active = false;
    if (m_loop.get_executor().running_in_this_thread()) {
        CloseEverything();
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    asio::co_spawn(m_loop, StopAndWait(), [&done](std::exception_ptr) { done.set_value(); });
    finished.get();
}

// ---- accepting ----

asio::awaitable<void> TLocalService::Accept(asio::ip::tcp::acceptor& acceptor,
                                            std::shared_ptr<const TServiceSetup> setup) {
    asio::steady_timer pause(m_loop);
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(kTuple);
        if (!acceptor.is_open()) break;
        if (error == asio::error::connection_aborted) continue;  // the client left before its turn
        if (error) {
            NoteAcceptFailure(error);
            pause.expires_after(kFailedAcceptPause);
            co_await pause.async_wait(kTuple);
            continue;
        }
        m_acceptFailureLogged = false;
        Admit(std::move(socket), setup);
    }
}

void TLocalService::NoteAcceptFailure(const std::error_code& error) {
    // One line for a run of failures: the loop tries again every pause.
    if (m_acceptFailureLogged) return;
    m_acceptFailureLogged = true;
    const bool outOfDescriptors = error.value() == EMFILE || error.value() == ENFILE;
    FormatErrorText(this, SocketErrorFromErrno(error.value()),
                    outOfDescriptors ? "Out of descriptors: new connections wait until one is free"
                                     : "Accepting a connection failed: " + error.message());
}

void TLocalService::RefuseOverLimit(asio::ip::tcp::socket& socket, int maxConnections) {
    ++m_refusedSinceLine;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastRefusalLine >= kRefusalLineGap) {
        m_lastRefusalLine = now;
        const int refused = std::exchange(m_refusedSinceLine, 0);
        FormatErrorText(this, code::None,
                        "Connection refused: " + std::to_string(maxConnections) + " connections are open" +
                            (refused > 1 ? " (" + std::to_string(refused) + " refused)" : ""));
    }
    // Closed once the line is written: the client that sees the close finds it.
    std::error_code ignored;
    socket.close(ignored);
}

void TLocalService::Admit(asio::ip::tcp::socket socket, const std::shared_ptr<const TServiceSetup>& setup) {
    if (m_connectionCount.load() >= setup->maxConnections) {
        RefuseOverLimit(socket, setup->maxConnections);
        return;
    }
    SetCloseOnExec(socket.native_handle());
    // Replies and relayed data go out as soon as they are written.
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    m_clients.emplace_back(std::move(socket));
    const TClientSlots::iterator slot = std::prev(m_clients.end());
    TConnectionInfo& info = slot->info;
    info.id = ++m_lastConnectionId;
    info.started = std::chrono::system_clock::now();
    slot->peer = PeerAddressOf(slot->socket.native_handle());
    slot->local = LocalAddressOf(slot->socket.native_handle());
    info.client = asio::ip::address_v4(ntohl(slot->peer.sin_addr.s_addr)).to_string() + ":" +
                  std::to_string(ntohs(slot->peer.sin_port));
    info.localPort = ntohs(slot->local.sin_port);
    info.service = info.localPort == setup->socksPort  ? "SOCKS"
                   : info.localPort == setup->httpPort ? "HTTP"
                                                       : "Mapping";
    ++m_connectionCount;
    asio::co_spawn(m_loop, Serve(*slot, setup),
                   asio::bind_cancellation_slot(
                       slot->cancel.slot(), [this, slot](std::exception_ptr error) { ConnectionEnded(slot, error); }));
}

void TLocalService::ConnectionEnded(TClientSlots::iterator slot, std::exception_ptr error) {
    // The coroutine's frame is gone; its socket and signal go now.
    m_clients.erase(slot);
    --m_connectionCount;
    m_ended.NotifyAll();
    ReportEnd(error, "A connection");
}

void TLocalService::ReportEnd(std::exception_ptr error, const char* what) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const ECodeException&) {
        // Its line is already written.
    } catch (const std::system_error& e) {
        // A stop cancels what a connection waited for: nothing to report.
        if (e.code() != asio::error::operation_aborted)
            FormatErrorText(this, code::None, std::string(what) + " ended by an exception: " + e.what());
    } catch (const std::exception& e) {
        FormatErrorText(this, code::None, std::string(what) + " ended by an exception: " + e.what());
    } catch (...) {
        FormatErrorText(this, code::None, std::string(what) + " ended by an exception of unknown type");
    }
}

// ---- one connection ----

asio::awaitable<void> TLocalService::Serve(TClientSlot& slot, std::shared_ptr<const TServiceSetup> setup) {
    TClient c(slot.socket, std::move(setup));
    c.slot = &slot;
    if (c.setup->localConnectOnly && slot.peer.sin_addr.s_addr != slot.local.sin_addr.s_addr) {
        std::error_code ignored;
        c.socket.close(ignored);
        co_return;
    }
    const int localPort = ntohs(slot.local.sin_port);
    bool pump = false;
    if (localPort == c.setup->httpPort)
        pump = co_await HttpRequest(c);
    else if (localPort == c.setup->socksPort)
        pump = co_await Socks(c);
    else
        pump = co_await Mapping(c, localPort);
    if (pump) co_await c.node->Pump(c.socket);
}

asio::awaitable<int> TLocalService::Open(TClient& c, std::uint8_t kind, const std::string& host, int port,
                                         int limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(limitMs);
    c.slot->info.target = host + ":" + std::to_string(port);
    c.node = co_await m_channel.OpenNode(kind, host, port, milliseconds(limitMs));
    c.slot->node = c.node;
    // No node: the channel does not run, or no id came free in time.
    if (!c.node) co_return code::OperationFailed;
    const int result = co_await c.node->AwaitOpen(Left(deadline));
    // The relay did not answer in time: the connection itself may be dead.
    if (result == code::ConnectTimeout) m_channel.SuspectConnection();
    co_return result;
}

asio::awaitable<void> TLocalService::Reply(TClient& c, std::string_view bytes) {
    if (bytes.empty()) co_return;
    // A client that has gone is found by the next read or by the pump.
    co_await asio::async_write(c.socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
}

asio::awaitable<void> TLocalService::SendRest(TClient& c) {
    const std::string rest = c.reader.TakeRest();
    if (!rest.empty()) co_await c.node->Send(rest);
}

asio::awaitable<void> TLocalService::FailSocks5Open(TClient& c, int code, bool afterSuccess) {
    if (afterSuccess) {
        ResetClient(c);
    } else {
        co_await Refuse(c, kSocks5GeneralFailure);
    }
    Fail(code, ConnectFailureText(), true);
}

void TLocalService::ResetClient(TClient& c) {
    if (c.node) {
        c.node->Close();
        c.node.reset();
    }
    std::error_code ignored;
    c.socket.set_option(asio::socket_base::linger(true, 0), ignored);
    c.socket.close(ignored);
}

asio::awaitable<void> TLocalService::Refuse(TClient& c, std::string_view reply) {
    if (c.node) {
        c.node->Close();
        c.node.reset();
    }
    co_await Reply(c, reply);
}

void TLocalService::Fail(int code, std::string_view text, bool counted) const {
    if (counted) ++ErrorCount;
    RaiseCodeError(this, code, text);
}

asio::awaitable<bool> TLocalService::HttpRequest(TClient& c) {
    // The whole header block is read before the target is looked for, and
    // everything read goes to the relay unchanged.
    const std::string header = co_await c.reader.Next(MeasureHttpHeader, kHttpHeaderCap);
    // Closed or silent before its first byte: nothing to carry.
    if (header.empty()) co_return false;
    const std::string request = header + c.reader.TakeRest();
    const HttpTarget target = ParseHttpTarget(header);
    m_lastTarget.Publish(target.host, target.port);
    const int r = co_await Open(c, kNodeHttp, target.host, target.port, c.times.streamOpen);
    if (r != 0) {
        co_await Refuse(c, {});
        Fail(r, ConnectFailureText(), true);
    }
    co_await c.node->Send(request);
    co_return true;
}

asio::awaitable<bool> TLocalService::Mapping(TClient& c, int localPort) {
    const std::string key = std::to_string(localPort);
    const auto& mappings = c.setup->mappings;
    const auto found =
        std::find_if(mappings.begin(), mappings.end(), [&](const PortMapping& m) { return m.localPort == key; });
    if (found == mappings.end()) RaiseCodeError(this, code::InvalidData, MessageText(entry::ConfigurationError));
    const std::string host = found->target.host;
    const int port = found->target.port;
    m_lastTarget.Publish(host, port);
    const int r = co_await Open(c, kNodeConnect, host, port, c.times.streamOpen);
    if (r != 0) {
        co_await Refuse(c, {});
        Fail(r, ConnectFailureText(), true);
    }
    co_return true;
}

asio::awaitable<bool> TLocalService::Socks(TClient& c) {
    const std::string first = co_await c.reader.Next(MeasureSocksFirst, kSocksMessageCap);
    if (first.empty()) co_return false;
    if (first.size() > 8 && first[0] == 4) co_return co_await Socks4(c, first);
    if (first.size() >= 3 && first[0] == 5) co_return co_await Socks5(c, first);
    Fail(code::InvalidData, "shake hands", true);
}

asio::awaitable<bool> TLocalService::Socks4(TClient& c, const std::string& request) {
    const Socks4Request req = ParseSocks4Request(request);
    if (!req.readable) Fail(code::InvalidData, "", true);
    m_lastTarget.Publish(req.host, req.port);
    if (req.command == 2) co_return co_await Bind(c, false, req.host, req.port);
    if (req.command != 1) {
        co_await Refuse(c, kSocks4Rejected);
        Fail(code::NotSupported, ConnectFailureText(), true);
    }

    int r = co_await Open(c, kNodeConnect, req.host, req.port, c.times.socksOpen);
    const bool late = r == code::ConnectTimeout;
    if (late) r = co_await c.node->AwaitOpen(milliseconds(c.times.socks4LateAnswer));
    if (r != 0) {
        co_await Refuse(c, kSocks4Rejected);
        Fail(r, ConnectFailureText(), true);
    }
    // In time, the reply names the relay's bound address; after a late
    // answer, the requested target.
    if (late)
        co_await Reply(c, Socks4Reply(true, req.port, ReplyAddressBytes(req.host)));
    else
        co_await Reply(c, Socks4Reply(true, c.node->BoundPort(), ReplyAddressBytes(c.node->BoundHost())));
    co_await SendRest(c);
    co_return true;
}

asio::awaitable<bool> TLocalService::Socks5(TClient& c, const std::string& greeting) {
    int version = static_cast<unsigned char>(greeting[0]);
    const Socks5Greeting methods = ParseSocks5Greeting(greeting);
    std::string data;
    if (!methods.noAuth && methods.userPassword) {
        co_await Reply(c, TwoBytes(version, 2));
        // A client that leaves here is judged by the request it did not send.
        data = co_await c.reader.Next(MeasureAuthOrRequest, kSocksMessageCap);
        // The user name and password are not checked: the account that the
        // relay judges is the service account, not the local client's.
        if (IsSubNegotiation(data)) {
            version = static_cast<unsigned char>(data[0]);
            data.clear();
        }
    }
    if (data.empty()) {
        co_await Reply(c, TwoBytes(version, 0));
        // Nothing (the client left after the method reply) is a request too
        // short to read: "not supported", counted and logged below.
        data = co_await c.reader.Next(MeasureSocks5Request, kSocksMessageCap);
    }

    const RequestAddress target = ParseRequestAddress(data);
    // A request of another version is as unreadable as a cut one.
    if (target.length < 0 || static_cast<unsigned char>(data[0]) != 5) {
        if (data.size() < 8) FormatErrorText(nullptr, code::InvalidData, "");
        co_await Refuse(c, kSocks5NotSupported);
        Fail(code::InvalidData, "", true);
    }
    m_lastTarget.Publish(target.host, target.port);
    const int command = data.size() > 1 ? static_cast<unsigned char>(data[1]) : 0;
    if (command == 2) co_return co_await Bind(c, true, target.host, target.port);
    if (command == 3) co_return co_await UdpAssociate(c, target.host, target.port);
    if (command != 1) {
        co_await Refuse(c, kSocks5NotSupported);
        Fail(code::NotSupported, ConnectFailureText(), true);
    }

    int r = co_await Open(c, kNodeConnect, target.host, target.port, c.times.socksOpen);
    const bool late = r == code::ConnectTimeout;
    if (late) {
        // The client hears of success at once; a later refusal resets its
        // connection, since failure bytes now would read as the target's data.
        co_await Reply(c, Socks5Reply(0, ReplyAddressBytes(target.host), target.port));
        r = co_await c.node->AwaitOpen(milliseconds(c.times.socks5LateAnswer));
    }
    if (r != 0) co_await FailSocks5Open(c, r, late);
    if (!late) co_await Reply(c, Socks5Reply(0, ReplyAddressBytes(c.node->BoundHost()), c.node->BoundPort()));
    co_await SendRest(c);
    co_return true;
}

asio::awaitable<std::optional<std::string>> TLocalService::AwaitPeerNotice(TClient& c, bool& clientLeft) {
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(c.times.bindIncoming);
    std::optional<std::string> notice;
    auto receive = [&]() -> asio::awaitable<void> {
        // Only data is the notice; an empty piece is not, and the wait goes
        // on. Nothing in time, or the relay ending the node, ends it.
        for (;;) {
            std::optional<std::string> data = co_await c.node->Receive(Left(deadline));
            if (!data) co_return;
            if (!data->empty()) {
                notice = std::move(data);
                co_return;
            }
        }
    };
    auto watch = [&]() -> asio::awaitable<void> { clientLeft = co_await c.reader.UntilClosed(kSocksMessageCap); };
    co_await UntilEitherEnds(receive(), watch());
    co_return notice;
}

asio::awaitable<bool> TLocalService::Bind(TClient& c, bool socks5, const std::string& host, int port) {
    const std::string& failure = socks5 ? kSocks5GeneralFailure : kSocks4Rejected;
    auto granted = [socks5](int p, const std::string& addressBytes) {
        return socks5 ? Socks5Reply(0, addressBytes, p) : Socks4Reply(true, p, addressBytes);
    };

    const int r = co_await Open(c, kNodeBind, host, port, c.times.bindOpen);
    if (r != 0) {
        co_await Refuse(c, failure);
        Fail(r, ConnectFailureText(), true);
    }
    // The relay listens: its address goes to the client first.
    co_await Reply(c, granted(c.node->BoundPort(), ReplyAddressBytes(c.node->BoundHost())));

    // The relay announces the peer that connected to its listener in the
    // node's first data message.
    bool clientLeft = false;
    const std::optional<std::string> notice = co_await AwaitPeerNotice(c, clientLeft);
    if (!notice) {
        if (clientLeft) co_return false;
        co_await Refuse(c, failure);
        Fail(code::OperationTimeout, ConnectFailureText(), true);
    }

    // The relay's address bytes are passed on unchanged: four bytes as an
    // IPv4 address; a host name, in a SOCKS5 reply, as a domain name. A SOCKS4
    // reply has room for an address only.
    const std::string peerAddress = FindField(*notice, 1, 2);
    const int peerPort = DecodeInt16(FindField(*notice, 2, 2));
    // Named, not a temporary in the co_await: g++ 12 destroys such a
    // temporary of a conditional twice.
    const std::string reply =
        socks5 && peerAddress.size() != 4 && !peerAddress.empty() && peerAddress.size() <= 255
            ? Socks5NamedReply(0, peerAddress, peerPort)
            : granted(peerPort, peerAddress.size() == 4 ? peerAddress : std::string(4, '\0'));
    co_await Reply(c, reply);
    co_await SendRest(c);
    co_return true;
}

asio::awaitable<bool> TLocalService::UdpAssociate(TClient& c, const std::string& host, int port) {
    const int handle = c.socket.native_handle();
    // The reply names the address on which the client reached this machine.
    const sockaddr_in reached = LocalAddressOf(handle);
    const asio::ip::address_v4 client(ntohl(PeerAddressOf(handle).sin_addr.s_addr));
    TUdpAssociation association(c.socket.get_executor(), client, m_lastTarget);
    const std::string success =
        Socks5Reply(0, std::string(reinterpret_cast<const char*>(&reached.sin_addr.s_addr), 4), association.Port());

    int r = co_await Open(c, kNodeUdp, host, port, c.times.socksOpen);
    const bool late = r == code::ConnectTimeout;
    if (late) {
        co_await Reply(c, success);
        r = co_await c.node->AwaitOpen(milliseconds(c.times.socks5LateAnswer));
    }
    if (r != 0) co_await FailSocks5Open(c, r, late);
    if (!late) co_await Reply(c, success);
    co_await association.Run(*c.node, c.socket);
    co_return false;
}

}  // namespace tarnwix
