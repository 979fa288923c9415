#include "relay/StreamNode.h"

#include <strings.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

#include "common/SocketHelpers.h"
#include "common/WithinTime.h"
#include "relay/ChannelSession.h"
#include "relay/HttpRequestHead.h"
#include "relay/TargetResolver.h"
#include "relay/WinsockCodes.h"

namespace tarnwix::relay {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kMaxBuffersPerWrite = 64;
constexpr std::chrono::milliseconds kCloseGrace{5000};

std::string HttpError(const char* status) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}
}  // namespace

StreamNode::StreamNode(std::shared_ptr<ChannelSession> session, NodeId id, NodeKind kind)
    : Node(std::move(session), id),
      m_kind(kind),
      m_socket(m_session->LocalExecutor()),
      m_acceptor(m_session->LocalExecutor()),
      m_readerEnded(m_session->LocalExecutor()),
      m_targetWrites(m_session->LocalExecutor(),
                     std::chrono::milliseconds(m_session->Services().config.limits.stallTimeoutMs)),
      m_windowed(m_session->ClientWindow() > 0),
      m_credit(m_session->ClientWindow()),
      m_creditReady(m_session->LocalExecutor()),
      m_answered(m_session->LocalExecutor()),
      m_toTargetReady(m_session->LocalExecutor()),
      m_toTargetSpace(m_session->LocalExecutor()) {
    if (m_windowed) {
        const uint32_t largest = m_session->RelayLargestWindow();
        m_receive.emplace(m_session->RelayWindow(), largest, largest > 0 ? &m_session->Windows() : nullptr,
                          std::chrono::steady_clock::now());
    }
}

void StreamNode::Start(const OpenRequest& request) {
    asio::co_spawn(m_socket.get_executor(), Serve(request), FailureHandler());
}

void StreamNode::CloseTarget() {
    std::error_code ignored;
    m_socket.close(ignored);
    m_acceptor.close(ignored);
}

void StreamNode::Abort() {
    CloseTarget();
    Finish();
}

asio::awaitable<void> StreamNode::Serve(OpenRequest request) {
    auto self = Self();
    if (!Attached()) co_return;  // the client gave the id up before the open began
    if (m_kind == NodeKind::Bind) {
        if (!co_await ListenAndAccept(request)) co_return;
    } else {
        const int32_t code = co_await Connect(request.host, request.port);
        if (!Attached()) {
            CloseTarget();
            co_return;
        }
        if (code != 0) {
            m_session->LogNode(m_id, "open of " + request.host + ":" + std::to_string(request.port) + " failed, code " +
                                         std::to_string(code));
            m_session->SendControl(EncodeOpenResult(m_id, code));
            m_session->EndNode(*this, {}, false);
            co_return;
        }
        std::error_code ec;
        const auto local = m_socket.local_endpoint(ec);
        m_session->SendControl(EncodeOpenResult(m_id, 0, local.address().to_string(), local.port()));
        if (m_kind == NodeKind::Http && !co_await TakeHttpHead()) co_return;
    }
    asio::co_spawn(m_socket.get_executor(), TargetToClient(m_targetGeneration), FailureHandler());
    // Under flow control a target that stops reading costs one window and
    // holds up nobody else: it may pause as long as it likes. Without, the
    // channel waits for it, so it gets the stall time.
    if (m_windowed) {
        co_await ClientToTarget();
    } else {
        co_await UntilEitherEnds(ClientToTarget(), WatchTargetWrites());
    }
}

asio::awaitable<int32_t> StreamNode::Connect(const std::string& host, uint16_t port) {
    const ResolvedTarget target = co_await ResolveTarget(host, m_session->Services().policy);
    if (target.code != 0) co_return target.code;
    if (!Attached()) co_return code::WsaTimedOut;
    std::error_code ec;
    CloseTarget();
    m_socket.open(asio::ip::tcp::v4(), ec);
    if (ec) co_return WinsockCode(ec);
    const auto connectTime = std::chrono::milliseconds(m_session->Services().config.limits.connectTimeoutMs);
    const auto connected =
        co_await WithinTime(m_socket.async_connect(asio::ip::tcp::endpoint(target.address, port), kTuple), connectTime);
    if (!connected) {
        CloseTarget();
        co_return code::WsaTimedOut;
    }
    if (const auto [cec] = *connected; cec) co_return WinsockCode(cec);
    m_socket.set_option(asio::ip::tcp::no_delay(true), ec);
    m_host = host;
    m_port = port;
    m_connected = true;
    co_return 0;
}

asio::awaitable<bool> StreamNode::ListenAndAccept(const OpenRequest& request) {
    const auto& config = m_session->Services().config;
    std::error_code ec;
    asio::ip::address_v4 listenAddress = m_session->LocalAddress();
    if (!config.bindAddress.empty()) listenAddress = asio::ip::make_address_v4(config.bindAddress, ec);
    if (!ec) m_acceptor.open(asio::ip::tcp::v4(), ec);
    if (!ec) m_acceptor.bind(asio::ip::tcp::endpoint(listenAddress, 0), ec);
    if (!ec) m_acceptor.listen(1, ec);
    if (ec) {
        m_session->LogNode(m_id, "bind failed: " + ec.message());
        m_session->SendControl(EncodeOpenResult(m_id, WinsockCode(ec)));
        m_session->EndNode(*this, {}, false);
        co_return false;
    }
    // The client names the host the incoming connection will come from; only
    // that host may take the listener.
    std::optional<asio::ip::address_v4> expected;
    if (!request.host.empty() && request.host != "0.0.0.0") {
        const TargetPolicy anyAddress(std::vector<std::string>{std::string("0.0.0.0/0")});
        const ResolvedTarget peer = co_await ResolveTarget(request.host, anyAddress);
        if (!Attached()) co_return false;
        if (peer.code != 0) {
            m_session->LogNode(m_id, "bind for unknown host " + request.host);
            m_session->SendControl(EncodeOpenResult(m_id, peer.code));
            m_session->EndNode(*this, {}, false);
            co_return false;
        }
        expected = peer.address;
    }
    if (!Attached()) {
        CloseTarget();
        co_return false;
    }
    const auto local = m_acceptor.local_endpoint(ec);
    m_session->SendControl(EncodeOpenResult(m_id, 0, listenAddress.to_string(), local.port()));

    const auto acceptTime = std::chrono::milliseconds(config.limits.bindAcceptTimeoutMs);
    asio::ip::tcp::socket peer(m_socket.get_executor());
    const auto accepted = co_await WithinTime(AcceptPeer(expected, peer), acceptTime);
    if (!accepted || *accepted) {
        const std::string why =
            accepted ? "bind accept failed: " + accepted->message() : std::string("no peer came to the bind");
        m_session->EndNode(*this, why);
        CloseTarget();
        co_return false;
    }
    m_acceptor.close(ec);
    m_socket = std::move(peer);
    m_socket.set_option(asio::ip::tcp::no_delay(true), ec);
    m_connected = true;
    const auto remote = m_socket.remote_endpoint(ec);
    m_host = remote.address().to_string();
    m_port = remote.port();
    const std::string notice = EncodeBindNotice(m_host, m_port);
    const bool sent = co_await SendOwnData(notice);
    co_return sent;
}

asio::awaitable<std::error_code> StreamNode::AcceptPeer(std::optional<asio::ip::address_v4> expected,
                                                        asio::ip::tcp::socket& peer) {
    for (;;) {
        auto [ec, accepted] = co_await m_acceptor.async_accept(kTuple);
        if (ec) co_return ec;
        std::error_code ignored;
        const auto remote = accepted.remote_endpoint(ignored);
        if (ignored) continue;
        if (expected && remote.address() != asio::ip::address(*expected)) {
            m_session->LogNode(m_id, "bind refused peer " + remote.address().to_string());
            continue;
        }
        peer = std::move(accepted);
        co_return ec;
    }
}

asio::awaitable<bool> StreamNode::TakeHttpHead() {
    m_requests = std::make_unique<HttpRequestStream>(m_session->Services().config.limits.maxHttpHead);
    m_responses = std::make_unique<HttpResponseTracker>();
    while (m_pieces.empty() && m_requests->GetState() != HttpRequestStream::State::Invalid) {
        while (m_toTarget.empty() && Attached() && !m_clientEnded) co_await m_toTargetReady.Wait();
        if (!Attached()) {
            CloseTarget();
            co_return false;
        }
        if (m_toTarget.empty()) break;  // the client ended before its request did
        ParseQueuedRequests();
    }
    if (m_pieces.empty() || !m_pieces.front().isHead) {
        const std::string reply = HttpError("400 Bad Request");
        co_await SendOwnData(reply);
        m_session->EndNode(*this, "bad HTTP request");
        CloseTarget();
        co_return false;
    }
    // The relay connected to the target of the open request; a request that
    // names another host goes there instead (WriteRequests connects there).
    co_return true;
}

bool StreamNode::ParsesRequests() const {
    return m_requests && m_requests->GetState() == HttpRequestStream::State::Requests;
}

// Everything queued from the client goes through the request parser; what it
// makes waits in m_pieces. Parsed bytes no longer count against the window.
bool StreamNode::ParseQueuedRequests() {
    std::vector<HttpRequestStream::Piece> pieces;
    while (!m_toTarget.empty()) {
        m_requests->Feed(m_toTarget.front(), pieces);
        m_toTargetBytes -= m_toTarget.front().size();
        m_toTarget.pop_front();
    }
    for (auto& piece : pieces) {
        m_pieceBytes += piece.bytes.size();
        m_pieces.push_back(std::move(piece));
    }
    CountHeld();
    ReleaseWindow();
    m_toTargetSpace.NotifyAll();
    return m_requests->GetState() != HttpRequestStream::State::Invalid;
}

asio::awaitable<bool> StreamNode::SwitchTarget(const HttpRequestHead::Target& target) {
    ++m_targetGeneration;  // the old reader ends without ending the node
    CloseTarget();
    m_creditReady.NotifyAll();
    m_readEnded = false;
    m_responses = std::make_unique<HttpResponseTracker>();
    const int32_t code = co_await Connect(target.host, target.port);
    if (!Attached()) {
        CloseTarget();
        co_return false;
    }
    if (code != 0) {
        const std::string reply = HttpError(code == code::WsaAccessDenied ? "403 Forbidden" : "502 Bad Gateway");
        co_await SendOwnData(reply);
        m_session->EndNode(*this, "HTTP request for " + target.host + ":" + std::to_string(target.port) +
                                      " failed, code " + std::to_string(code));
        CloseTarget();
        co_return false;
    }
    asio::co_spawn(m_socket.get_executor(), TargetToClient(m_targetGeneration), FailureHandler());
    co_return true;
}

asio::awaitable<bool> StreamNode::WriteRequests() {
    while (!m_pieces.empty()) {
        const HttpRequestStream::Piece piece = std::move(m_pieces.front());
        m_pieces.pop_front();
        const bool written = co_await WritePiece(piece);
        m_pieceBytes -= piece.bytes.size();
        CountHeld();
        if (!written) co_return false;
    }
    co_return true;
}

asio::awaitable<bool> StreamNode::WaitForAnswers() {
    m_awaitingAnswers = true;
    while (Attached() && !m_readEnded && m_socket.is_open() && !(m_responses->Settled() && m_undelivered == 0))
        co_await m_answered.Wait();
    m_awaitingAnswers = false;
    co_return Attached();
}

asio::awaitable<bool> StreamNode::WritePiece(const HttpRequestStream::Piece& piece) {
    if (piece.isHead) {
        const bool otherTarget = strcasecmp(piece.target.host.c_str(), m_host.c_str()) != 0 ||
                                 piece.target.port != m_port || !m_socket.is_open() || m_readEnded;
        // Another connection, or the relay's own answer to a CONNECT, must
        // not overtake a response still on its way from the current target.
        if ((otherTarget || piece.connect) && m_socket.is_open() && !co_await WaitForAnswers()) co_return false;
        if (otherTarget && !co_await SwitchTarget(piece.target)) co_return false;
        if (piece.connect) {
            m_responses.reset();  // the tunnel's bytes are no responses
            const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
            if (!co_await SendOwnData(established)) co_return false;
        } else {
            m_responses->RequestSent(piece.headMethod);
        }
    }
    if (piece.bytes.empty()) co_return true;
    std::vector<asio::const_buffer> buffers;
    buffers.push_back(asio::buffer(piece.bytes));
    co_return co_await WriteToTarget(buffers);
}

asio::awaitable<bool> StreamNode::WriteToTarget(const std::vector<asio::const_buffer>& buffers) {
    m_targetWrites.Begin();
    auto [ec, n] = co_await asio::async_write(m_socket, buffers, kTuple);
    m_targetWrites.End();
    if (ec) {
        m_session->EndNode(*this, "target " + m_host + ": " + ec.message());
        CloseTarget();
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> StreamNode::TargetToClient(uint64_t generation) {
    auto self = Self();
    // A later HTTP request for another host replaced this reader's connection.
    const auto replaced = [this, generation] { return generation != m_targetGeneration; };
    // An idle or interactive node keeps the configured small buffer; a node
    // whose reads fill it is a bulk transfer and grows to the largest frame,
    // so the channel carries a quarter as many frames per byte.
    const size_t largestRead = wire::MaxNodeFrameData(m_id);
    const size_t header = DataFrameHeaderSize(m_id);  // the frame's length and node id go first
    size_t readSize = std::min(m_session->Services().config.limits.nodeReadBytes, largestRead);
    std::error_code ec;
    for (;;) {
        // Without window left the target waits in its socket (TCP holds it
        // back), never the channel.
        while (m_windowed && m_credit <= 0 && Attached() && m_socket.is_open() && !replaced())
            co_await m_creditReady.Wait();
        if (replaced()) co_return;
        size_t want = readSize;
        if (m_windowed && Attached() && m_credit > 0) want = std::min(want, size_t(m_credit));
        // The target's bytes are read straight into the frame that carries them.
        std::string frame = m_session->TakeFrameBuffer();
        frame.resize(header + want);
        size_t n = 0;
        std::tie(ec, n) = co_await m_socket.async_read_some(asio::buffer(frame.data() + header, want), kTuple);
        if (replaced()) co_return;
        if (ec) break;
        const bool grow = n == readSize && readSize < largestRead;
        frame.resize(header + n);
        if (m_windowed) m_credit -= int64_t(n);
        // A response counts as answered only once it is on its way to the
        // client, so the next target's bytes cannot overtake it.
        const size_t answered = m_responses ? m_responses->Feed(std::string_view(frame).substr(header)) : 0;
        m_undelivered += answered;
        // Once the client has closed the node, what the target still sends is
        // read and dropped, so that closing does not reset the connection
        // before the target has taken the client's last bytes.
        const bool dropped = Attached() && !co_await m_session->SendFrame(*this, std::move(frame));
        m_undelivered -= answered;
        if (answered > 0) m_answered.NotifyAll();
        if (dropped) continue;
        if (grow) readSize = largestRead;
    }
    m_readEnded = true;
    m_readerEnded.NotifyAll();
    m_answered.NotifyAll();
    m_toTargetReady.NotifyAll();
    m_toTargetSpace.NotifyAll();
    // Under flow control a target that has ended its sending side (a close
    // looks the same from here) may still take the client's data: the client
    // gets the end of data, and the node lives until the client's data has
    // ended too. Parsed HTTP requests end with their target as before.
    if (ec == asio::error::eof && m_windowed && Attached() && !m_writeEnded && !ParsesRequests()) {
        m_session->SendNodeControl(m_id, EncodeControlPayload(wire::EncodeEndOfData(m_id)));
        co_return;
    }
    // A target that closes after its answers (HTTP/1.0, Connection: close)
    // does not end the requests pipelined behind them.
    if (ec == asio::error::eof && Attached() && !m_writeEnded && RequestsWaiting()) co_return;
    if (m_writeEnded) CloseTarget();
    if (Attached()) {
        const bool failure = ec != asio::error::eof && ec != asio::error::operation_aborted;
        const std::string why =
            failure ? "target " + m_host + ":" + std::to_string(m_port) + ": " + ec.message() : std::string();
        // A client that speaks wide ids passes a target's reset on as a
        // reset: the node's status says so ahead of its close.
        if (ec == asio::error::connection_reset && m_session->WideIds())
            m_session->SendNodeControl(m_id, EncodeOpenResult(m_id, code::WsaConnectionReset));
        m_session->EndNode(*this, why);
    }
}

asio::awaitable<void> StreamNode::WatchTargetWrites() {
    co_await m_targetWrites.Stalled();
    m_session->EndNode(*this, "target " + m_host + " does not read");
    CloseTarget();
}

asio::awaitable<void> StreamNode::ClientToTarget() {
    auto self = Self();
    // Cancelled (the watch above ended the node), it finds the target closed.
    co_await asio::this_coro::throw_if_cancelled(false);
    std::vector<asio::const_buffer> buffers;
    for (;;) {
        if (!m_pieces.empty()) {
            if (!co_await WriteRequests()) break;
            continue;
        }
        // The target ended while a request's bytes waited, and no request
        // for a new connection came of them: the node ends with its target.
        if (m_readEnded && ParsesRequests() && m_toTarget.empty()) break;
        while (m_toTarget.empty() && Attached() && !m_clientEnded && m_socket.is_open())
            co_await m_toTargetReady.Wait();
        if (m_toTarget.empty() || !m_socket.is_open()) break;
        if (ParsesRequests()) {
            if (!ParseQueuedRequests()) {
                m_session->EndNode(*this, "bad HTTP request");
                break;
            }
            continue;
        }
        const size_t count = std::min(m_toTarget.size(), kMaxBuffersPerWrite);
        buffers.clear();
        for (size_t i = 0; i < count; ++i) buffers.push_back(asio::buffer(m_toTarget[i]));
        if (!co_await WriteToTarget(buffers)) break;
        for (size_t i = 0; i < count; ++i) {
            m_toTargetBytes -= m_toTarget.front().size();
            m_toTarget.pop_front();
        }
        CountHeld();
        ReleaseWindow();
        m_toTargetSpace.NotifyAll();
    }
    m_writeEnded = true;
    m_toTarget.clear();
    m_toTargetBytes = 0;
    m_pieces.clear();
    m_pieceBytes = 0;
    CountHeld();
    m_toTargetSpace.NotifyAll();
    std::error_code ignored;
    if (m_readEnded || !m_socket.is_open()) {
        // Both ways have ended: so does the node.
        CloseTarget();
        m_session->EndNode(*this);
    } else {
        m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        // A client that only ended its sending side still waits for the
        // target's answer: the node ends when the target does.
        if (!Attached()) StartGrace();
    }
}

void StreamNode::StartGrace() {
    if (m_lingering) return;
    m_lingering = true;
    asio::co_spawn(m_socket.get_executor(), CloseAfterGrace(), FailureHandler());
}

asio::awaitable<void> StreamNode::CloseAfterGrace() {
    auto self = Self();
    co_await WithinTime(WaitReaderEnd(), kCloseGrace);
    CloseTarget();
}

asio::awaitable<void> StreamNode::WaitReaderEnd() {
    while (!m_readEnded && m_socket.is_open()) co_await m_readerEnded.Wait();
}

asio::awaitable<void> StreamNode::WaitForTargetSpace(size_t limit) {
    while (m_toTargetBytes > limit && Attached()) co_await m_toTargetSpace.Wait();
}

asio::awaitable<void> StreamNode::FromClient(std::string data) {
    if (!Attached() || m_clientEnded) co_return;
    m_toTargetBytes += data.size();
    m_held += data.size();
    m_toTarget.push_back(std::move(data));
    CountHeld();
    m_toTargetReady.NotifyAll();
    if (m_windowed) {
        // The window bounds what waits here; the channel never waits for a
        // target. A client that sends far beyond it is broken.
        if (m_held > 2 * m_receive->Allowed()) {
            m_session->EndNode(*this, "client sent beyond its window");
            CloseTarget();
            m_toTargetSpace.NotifyAll();
        }
        co_return;
    }
    const auto& limits = m_session->Services().config.limits;
    if (m_toTargetBytes <= limits.nodeWriteBytes) co_return;
    // The target is slower than the client: stop reading the channel until it
    // catches up, and give up on the node if it takes too long.
    const auto stall = std::chrono::milliseconds(limits.stallTimeoutMs);
    if (!co_await WithinTime(WaitForTargetSpace(limits.nodeWriteBytes), stall)) {
        m_session->EndNode(*this, "target " + m_host + " does not read");
        CloseTarget();
        m_toTargetSpace.NotifyAll();
    }
}

void StreamNode::Finish() {
    if (!m_connected) CloseTarget();  // still opening or listening: give up
    // Everything had gone to the target already: it gets the grace time to
    // end what it still sends, not forever.
    if (m_connected && m_writeEnded && !m_readEnded) StartGrace();
    m_toTargetReady.NotifyAll();
    m_toTargetSpace.NotifyAll();
    m_creditReady.NotifyAll();
    m_answered.NotifyAll();
}

void StreamNode::Grant(uint32_t bytes) {
    if (!m_windowed) return;
    m_credit += bytes;
    m_creditReady.NotifyAll();
}

void StreamNode::EndOfData() {
    m_clientEnded = true;
    m_toTargetReady.NotifyAll();
}

asio::awaitable<bool> StreamNode::SendOwnData(std::string_view data) {
    if (m_windowed) m_credit -= int64_t(data.size());
    co_return co_await m_session->SendData(*this, data);
}

void StreamNode::ReleaseWindow() {
    if (!m_windowed || m_held <= m_toTargetBytes) return;
    const size_t taken = m_held - m_toTargetBytes;
    m_held = m_toTargetBytes;
    if (!Attached() || m_session->Closed()) return;
    // A target that leaves the client's data waiting (here, or unsent in its
    // socket) needs no larger window.
    const size_t waiting = m_toTargetBytes + (m_socket.is_open() ? UnsentBytes(m_socket.native_handle()) : 0);
    const bool backlogged = waiting >= m_receive->Size() / 4;
    const uint32_t grant =
        m_receive->Taken(taken, std::chrono::steady_clock::now(), m_session->RoundTrip(), backlogged);
    if (grant > 0) m_session->SendControl(EncodeControlPayload(wire::EncodeGrant(m_id, grant)));
}

}  // namespace tarnwix::relay
