#include "relay/ChannelSession.h"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <ctime>

#include "relay/CoroutineEnd.h"
#include "relay/Log.h"
#include "relay/LoginMessages.h"
#include "relay/Node.h"
#include "relay/StreamNode.h"
#include "relay/UdpNode.h"
#include "relay/WinsockCodes.h"
#include "common/SocketHelpers.h"
#include "common/WithinTime.h"

namespace tarnwix::relay {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kMaxPacketsPerWrite = 64;
// One write takes about this much of the nodes' data: what it has begun
// goes out ahead of anything queued later, so a batch is kept short for a
// small reply behind it.
constexpr size_t kBatchBytes = 128 * 1024;
// Written frames whose buffers are kept for the next frames read, and for
// how long a channel with nothing to send keeps them.
constexpr size_t kMaxSpareFrames = 16;
constexpr auto kSpareFramesKept = std::chrono::seconds(2);

// Runs on the login pool; the request is a parameter so that the coroutine
// frame owns it. A password login's outcome is counted by the fleet before
// the reply goes out, so that the next guess, at any relay, finds it.
asio::awaitable<LoginOutcome> JudgeLogin(const Authenticator* judge, LoginRequest request,
                                         FleetLoginFailures* fleet, std::string address) {
    LoginOutcome outcome = judge->Judge(request, int64_t(std::time(nullptr)));
    if (fleet && outcome.judged && !request.ticketLogin) {
        try {
            fleet->Record(address, request.account, outcome.accepted);
        } catch (const std::exception&) {
            // The database went away after judging: the relay's own guard counted it.
        }
    }
    co_return outcome;
}

// Runs on the login pool: the fleet's wait for a password login; none when
// the database cannot say (the login then meets the database's absence itself).
asio::awaitable<std::chrono::milliseconds> FleetDelay(FleetLoginFailures* fleet, std::string address,
                                                      std::string account, bool accountCounts) {
    try {
        co_return fleet->DelayFor(address, account, accountCounts);
    } catch (const std::exception&) {
        co_return std::chrono::milliseconds(0);
    }
}
}  // namespace

ChannelSession::ChannelSession(asio::ip::tcp::socket socket, RelayServices& services,
                               std::shared_ptr<ServerTlsContext> tls)
    : m_stream(std::move(socket), std::move(tls)),
      m_services(services),
      m_budget(m_stream.Executor(), services.config.limits.channelBufferBytes),
      m_queueReady(m_stream.Executor()),
      m_queueSpace(m_stream.Executor()),
      m_writeWatch(m_stream.Executor(), std::chrono::milliseconds(services.config.limits.stallTimeoutMs)),
      m_livenessTimer(m_stream.Executor()),
      m_windows(services.config.limits.channelBufferBytes / 4),
      m_started(std::chrono::steady_clock::now()) {
    std::error_code ec;
    const auto remote = m_stream.Socket().remote_endpoint(ec);
    m_address = ec ? "?" : remote.address().to_string();
    m_peer = ec ? "?" : m_address + ":" + std::to_string(remote.port());
    const auto local = m_stream.Socket().local_endpoint(ec);
    if (!ec && local.address().is_v4()) m_localAddress = local.address().to_v4();
    m_stream.Socket().set_option(asio::ip::tcp::no_delay(true), ec);
    KeepUnsentShallow(m_stream.Socket().native_handle());
}

ChannelSession::~ChannelSession() {
    LeaveLoginGuard();
    m_services.channels.fetch_sub(1, std::memory_order_relaxed);
}

void ChannelSession::LeaveLoginGuard() {
    if (!m_admitted) return;
    m_admitted = false;
    m_services.loginGuard.Release(m_address);
}

asio::awaitable<bool> ChannelSession::AwaitPasswordCheckTurn(const std::string& account, bool provenOwner) {
    LoginGuard& guard = m_services.loginGuard;
    asio::steady_timer wait(m_stream.Executor());
    const auto delay = guard.DelayFor(m_address, account, LoginGuard::Clock::now(), provenOwner);
    if (delay.count() > 0) {
        wait.expires_after(delay);
        co_await wait.async_wait(kTuple);
    }
    if (!co_await AwaitCheckSlot(provenOwner)) co_return false;
    FleetLoginFailures* fleet = m_services.fleetFailures;
    if (!fleet) co_return true;
    // The fleet is asked only with a check slot held: a flood waits in the
    // guard's queue, not at the database.
    const bool accountCounts = !provenOwner && !guard.Known(m_address);
    // Not cancelled midway, like the check itself: the slot is held.
    const auto fleetDelay = co_await asio::co_spawn(
        m_services.loginPool.get_executor(), FleetDelay(fleet, m_address, account, accountCounts),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (fleetDelay.count() <= 0) co_return true;
    // The slot is handed on for the wait, which does not count against the
    // login's time any more than a wait in the queue does.
    guard.EndCheck();
    m_loginWatch->End();
    wait.expires_after(fleetDelay);
    co_await wait.async_wait(kTuple);
    m_loginWatch->Begin();
    if (m_closed) co_return false;
    co_return co_await AwaitCheckSlot(provenOwner);
}

asio::awaitable<bool> ChannelSession::AwaitCheckSlot(bool provenOwner) {
    LoginGuard& guard = m_services.loginGuard;
    // The guard calls back from whichever thread frees the slot; the turn is
    // taken on this session's executor. A turn that comes after this wait
    // was given up (the session ended) is handed back at once.
    struct Turn {
        explicit Turn(const asio::any_io_executor& executor) : arrived(executor) {}
        Signal arrived;
        bool given = false;
        bool abandoned = false;
    };
    auto turn = std::make_shared<Turn>(m_stream.Executor());
    struct AbandonUnlessGiven {
        Turn& turn;
        ~AbandonUnlessGiven() { turn.abandoned = !turn.given; }
    } abandonUnlessGiven{*turn};
    const auto executor = m_stream.Executor();
    m_loginWatch->End();
    guard.QueueCheck(
        m_address,
        [turn, executor, &guard] {
            asio::post(executor, [turn, &guard] {
                if (turn->abandoned) {
                    guard.EndCheck();
                    return;
                }
                turn->given = true;
                turn->arrived.NotifyAll();
            });
        },
        provenOwner);
    while (!turn->given) co_await turn->arrived.Wait();
    m_loginWatch->Begin();
    if (m_closed) {
        guard.EndCheck();
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> ChannelSession::Run() {
    auto self = shared_from_this();
    switch (m_services.loginGuard.Admit(m_address, LoginGuard::Clock::now())) {
        case LoginGuard::Admission::Admitted: m_admitted = true; break;
        case LoginGuard::Admission::Refused:
            LogLine("relay " + m_peer + " refused: too many connections from " + m_address +
                    " that have not logged in");
            [[fallthrough]];
        case LoginGuard::Admission::RefusedQuietly:
            m_quietEnd = true;
            Shutdown("too many connections that have not logged in");
            co_return;
    }
    // The login, its reply included, gets the configured time; then it is
    // cancelled, wherever it waits. A password login's wait in the queue for
    // a check does not count: its time starts again with its check.
    StallWatch loginWatch(m_stream.Executor(), std::chrono::milliseconds(m_services.config.limits.loginTimeoutMs));
    loginWatch.Begin();
    m_loginWatch = &loginWatch;
    const std::optional<bool> accepted = co_await WithinWatch(HandshakeAndLogin(), loginWatch);
    m_loginWatch = nullptr;
    if (!accepted) {
        Shutdown("login timed out");
        co_return;
    }
    if (!*accepted) {
        Shutdown(m_endReason.empty() ? "login refused" : m_endReason);
        co_return;
    }
    // The writer and the watch over its writes end together.
    asio::co_spawn(m_stream.Executor(), UntilEitherEnds(WriteLoop(), WatchWrites()),
                   OnException([self](const std::string& why) { self->EndByException(why); }));
    if (m_idle.count() > 0)
        asio::co_spawn(m_stream.Executor(), WatchLiveness(),
                       OnException([self](const std::string& why) { self->EndByException(why); }));
    co_await ReadFrames();
    Shutdown(m_endReason.empty() ? "client closed" : m_endReason);
}

asio::awaitable<bool> ChannelSession::HandshakeAndLogin() {
    std::string failure;
    if (co_await m_stream.Handshake(failure)) {
        m_endReason = "TLS handshake failed: " + failure;
        co_return false;
    }
    co_return co_await Login();
}

asio::awaitable<bool> ChannelSession::Login() {
    unsigned char header[2];
    auto [ec, n] = co_await m_stream.Read(asio::buffer(header));
    if (ec) {
        // Health probes and port scans connect and leave without a byte: no log line.
        if (!m_closed) m_quietEnd = ec == asio::error::eof;
        if (!m_closed) m_endReason = "closed before login";
        co_return false;
    }
    auto h = ParseLoginHeader(header[0], header[1]);
    if (!h) {
        m_endReason = "malformed login: not a login request";
        co_return false;
    }
    size_t length = h->bodyLength;
    if (h->longForm) {
        unsigned char longLength[2];
        std::tie(ec, n) = co_await m_stream.Read(asio::buffer(longLength));
        if (ec) {
            if (!m_closed) m_endReason = "malformed login: cut short";
            co_return false;
        }
        length = size_t(longLength[0]) | (size_t(longLength[1]) << 8);
    }
    if (length > kMaxLoginBody) {
        m_endReason = "malformed login: body of " + std::to_string(length) + " bytes";
        co_return false;
    }
    std::string body(length, '\0');
    std::tie(ec, n) = co_await m_stream.Read(asio::buffer(body));
    if (ec) {
        if (!m_closed) m_endReason = "malformed login: cut short";
        co_return false;
    }
    std::string error;
    auto request = ParseLoginBody(body, error);
    if (!request) {
        m_endReason = "malformed login: " + error;
        co_return false;
    }

    const auto asked = std::chrono::steady_clock::now();
    const bool ticketLogin = request->ticketLogin;
    const std::optional<uint32_t> offeredWindow = request->flowWindow;
    const bool echoOffered = request->echo;
    const std::optional<wire::Capabilities> offered = request->capabilities;
    const std::string claimedAccount = request->account;
    const bool ownerProofOffered = offered && offered->ownerProof;
    const bool provenOwner =
        ownerProofOffered && m_services.ownerProofs.Verify(offered->proof, claimedAccount, int64_t(std::time(nullptr)));
    // Password checks are slow on purpose; they run on the login pool, as the
    // login guard lets them. Ticket checks are cheap and never guessed.
    if (!ticketLogin && !co_await AwaitPasswordCheckTurn(claimedAccount, provenOwner)) co_return false;
    const Authenticator& judge = m_services.authenticator;
    LoginOutcome outcome;
    try {
        // A check once begun runs to its end, even when the login's time runs
        // out meanwhile: it holds a check slot, and a cancellation would only
        // reach into the pool's thread.
        outcome = co_await asio::co_spawn(m_services.loginPool.get_executor(),
                                          JudgeLogin(&judge, std::move(*request),
                                                     ticketLogin ? nullptr : m_services.fleetFailures, m_address),
                                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    } catch (...) {
        if (!ticketLogin) m_services.loginGuard.EndCheck();
        throw;
    }
    if (!ticketLogin) m_services.loginGuard.EndCheck();
    // A redirect, or a database that was gone, says nothing about the password.
    if (outcome.judged && (!ticketLogin || outcome.accepted)) {
        m_services.loginGuard.Record(m_address, ticketLogin ? outcome.account : claimedAccount, outcome.accepted,
                                     LoginGuard::Clock::now());
    }
    using Result = RelayMetrics::LoginResult;
    m_services.metrics.CountLogin(outcome.accepted                      ? Result::Accepted
                                  : outcome.reply.status == 302         ? Result::Redirected
                                  : outcome.reply.status == Authenticator::kDatabaseUnavailable ? Result::Unavailable
                                                                        : Result::Refused,
                                  std::chrono::steady_clock::now() - asked);
    if (m_closed) co_return false;
    const uint32_t relayWindow = m_services.config.limits.flowWindow;
    const bool flowControl = outcome.accepted && offeredWindow && relayWindow > 0;
    if (flowControl) outcome.reply.flowWindow = relayWindow;
    const bool echo = outcome.accepted && echoOffered;
    outcome.reply.echo = echo;
    // A client that offers capabilities hears which the relay accepts: all
    // that it knows.
    wire::Capabilities accepted;
    if (outcome.accepted && offered) {
        accepted.wideNodeIds = offered->wideNodeIds;
        if (accepted.wideNodeIds) accepted.maxNodes = m_services.config.limits.maxNodes;
        // Every good login renews the proof, a ticket login too.
        accepted.ownerProof = ownerProofOffered;
        if (accepted.ownerProof)
            accepted.proof = m_services.ownerProofs.Issue(outcome.account, int64_t(std::time(nullptr)));
        const auto& limits = m_services.config.limits;
        accepted.liveness = offered->liveness && limits.idleSeconds > 0;
        if (accepted.liveness) accepted.idleSeconds = uint8_t(limits.idleSeconds);
        // Windows grow only where there are windows.
        accepted.growingWindows = offered->growingWindows && flowControl && limits.largestWindow > 0;
        if (accepted.growingWindows) accepted.largestWindow = std::max(limits.largestWindow, relayWindow);
        outcome.reply.capabilities = accepted;
    }

    const std::string reply = EncodeLoginReply(outcome.reply);
    const std::vector<asio::const_buffer> replyBuffers{asio::buffer(reply)};
    ec = co_await WriteWithinStall(replyBuffers);
    m_account = outcome.account;
    const std::string who = "relay " + m_peer + " account \"" + m_account + "\"";
    if (ec) {
        if (!m_closed)
            m_endReason = ec == asio::error::timed_out ? "client does not read the login reply"
                                                       : "login reply not delivered: " + ec.message();
        co_return false;
    }
    if (!outcome.accepted) {
        LogLine(who + (outcome.reply.status == 302 ? " login " : " login refused: ") + outcome.why);
        m_endReason = outcome.reply.status == 302 ? "redirected" : "login refused";
        co_return false;
    }
    m_echo = echo;
    m_wideIds = accepted.wideNodeIds;
    if (m_wideIds) m_maxNodes = accepted.maxNodes;
    if (accepted.liveness) m_idle = std::chrono::seconds(accepted.idleSeconds);
    if (accepted.growingWindows) m_relayLargestWindow = accepted.largestWindow;
    if (flowControl) {
        m_clientWindow = *offeredWindow;
        m_relayWindow = relayWindow;
    }
    LeaveLoginGuard();
    LogLine(who + " logged in" + (ticketLogin ? " with a ticket" : "") + ", level " +
            std::to_string(outcome.reply.level.value_or(0)) + (flowControl ? ", flow control" : "") +
            (m_wideIds ? ", wide node ids" : "") + (m_idle.count() > 0 ? ", liveness" : "") +
            (m_relayLargestWindow > 0 ? ", growing windows" : "") + (provenOwner ? ", owner proof shown" : "") +
            (m_stream.Secure() ? ", " + m_stream.Description() : ""));
    co_return true;
}

asio::awaitable<void> ChannelSession::ReadFrames() {
    // Nodes may fill the queue to twice its size (RoomFor); what grows it
    // beyond is the relay's own answers.
    const size_t replyLimit = 3 * m_services.config.limits.sendQueueBytes;
    FrameInput input(m_stream);
    FrameHead head;
    for (;;) {
        // Frames for free ids are answered with close frames; a client that sends
        // them without reading would grow the queue, so its reading waits too.
        // So it does while the nodes hold more of its data than the budget.
        // The relay's own pause is no silence of the client (WatchLiveness).
        m_readingPaused = true;
        while (!m_closed && (m_queuedBytes >= replyLimit || m_budget.Over())) {
            if (m_queuedBytes >= replyLimit) {
                co_await m_queueSpace.Wait();
            } else {
                if (!m_budgetPauseLogged)
                    LogLine("relay " + m_peer + " account \"" + m_account + "\": reading paused, the nodes hold " +
                            std::to_string(m_budget.Held()) + " bytes toward their targets, beyond the budget of " +
                            std::to_string(m_budget.Limit()));
                m_budgetPauseLogged = true;
                co_await m_budget.WaitForRoom();
            }
        }
        m_readingPaused = false;
        if (m_closed) co_return;
        size_t length = 0;
        if (const std::error_code ec = co_await input.ReadLength(length)) {
            if (!m_closed) m_endReason = ec == asio::error::eof ? "client closed" : "read error: " + ec.message();
            co_return;
        }
        if (length > kMaxPayload) {
            Shutdown("oversize frame of " + std::to_string(length) + " bytes");
            co_return;
        }
        m_lastReceived = std::chrono::steady_clock::now();
        if (length == 0) continue;  // an empty frame says nothing
        std::string rest;
        size_t received = 0;
        if (co_await input.ReadPayload(length, m_wideIds, head, rest, received)) {
            if (!m_closed)
                Shutdown("frame cut short after " + std::to_string(received) + " of " + std::to_string(length) +
                         " bytes");
            co_return;
        }
        if (!co_await HandleFrame(head, std::move(rest))) co_return;
    }
}

asio::awaitable<bool> ChannelSession::HandleFrame(const FrameHead& head, std::string rest) {
    const FrameRoute route = RouteFrame(head.size + rest.size(), head.View(), m_wideIds);
    switch (route.kind) {
        case FrameKind::Empty: co_return true;
        case FrameKind::BadId:
            Shutdown("frame for node id " + std::to_string(head.First()) + ", beyond 63");
            co_return false;
        case FrameKind::BadWide: Shutdown("malformed wide node frame"); co_return false;
        case FrameKind::Control: co_return HandleControl(rest);
        case FrameKind::Close: ClientClosed(route.node); co_return true;
        case FrameKind::Data: {
            std::shared_ptr<Node> node = m_nodes.Find(route.node);
            if (!node) {
                // Without wide ids the client learns that the id is free. With
                // them it knows (the id is closing, or its open failed), and an
                // answer could reach a later node of the id.
                if (!m_wideIds) QueueNode(route.node, EncodeCloseFrame(route.node), false);
                co_return true;
            }
            CountFromClient(rest.size());
            co_await node->FromClient(std::move(rest));
            co_return !m_closed;
        }
    }
    co_return true;
}

bool ChannelSession::HandleControl(const std::string& rest) {
    // Control frames are small and rare: whole again for their parsers.
    const std::string payload = std::string(1, '\0') + rest;
    if (payload.size() == 1) {
        Shutdown("logout");
        return false;
    }
    const ControlMessage control = ParseControl(payload, m_wideIds);
    const bool liveness = m_idle.count() > 0;
    // The client's answer to a probe: its arrival was the sign of life.
    if (liveness && control.messageType == wire::msg::ProbeAnswer && !control.hasNodeId) return true;
    // A client testing the connection gets its echo straight back.
    if ((m_echo || liveness) && control.messageType == wire::msg::Echo && !control.hasNodeId) {
        if (!wire::ParseEcho(payload)) {
            Shutdown("malformed echo");
            return false;
        }
        SendControl(EncodeControlPayload(payload));
        return true;
    }
    if (!control.hasNodeId) {
        Shutdown("control frame without node id");
        return false;
    }
    if (m_clientWindow > 0 &&
        (control.messageType == wire::msg::Grant || control.messageType == wire::msg::EndOfData)) {
        const auto flow = wire::ParseFlowMessage(payload, m_wideIds);
        if (!flow) {
            Shutdown("malformed flow-control frame");
            return false;
        }
        // For a node already gone (or closing) it means nothing any more.
        if (std::shared_ptr<Node> node = m_nodes.Find(flow->node)) {
            if (flow->type == wire::msg::Grant) {
                node->Grant(flow->bytes);
            } else {
                node->EndOfData();
            }
        }
        return true;
    }
    if (control.messageType != 0) {
        LogNode(control.node, "control message of type " + std::to_string(control.messageType) + " ignored");
        return true;
    }
    std::string error;
    auto request = ParseOpenRequest(control, m_wideIds, error);
    if (!request) {
        Shutdown(error);
        return false;
    }
    HandleOpen(*request);
    return true;
}

void ChannelSession::HandleOpen(const OpenRequest& request) {
    // A client that opens a held id has given the old node up.
    ReleaseId(request.node);
    if (m_wideIds && m_nodes.HeldCount() >= m_maxNodes) {
        RefuseBeyondLimit(request.node);
        return;
    }
    std::shared_ptr<Node> node;
    switch (request.kind) {
        case uint8_t(NodeKind::Tcp):
        case uint8_t(NodeKind::Bind):
        case uint8_t(NodeKind::Http):
            node = std::make_shared<StreamNode>(shared_from_this(), request.node, NodeKind(request.kind));
            break;
        case uint8_t(NodeKind::Udp): node = std::make_shared<UdpNode>(shared_from_this(), request.node); break;
        default:
            LogNode(request.node, "open of unknown node kind " + std::to_string(request.kind) + " refused");
            SendControl(EncodeOpenResult(request.node, code::WsaInvalidArgument));
            return;
    }
    node->CountIn(m_services.metrics.NodeGauge(request.kind));
    m_nodes.Add(request.node, node);
    ++m_nodesOpened;
    node->Start(request);
}

void ChannelSession::RefuseBeyondLimit(NodeId id) {
    // A client that floods opens beyond the limit gets one line per channel;
    // the session's last line counts the rest.
    if (m_refusedBeyondLimit++ == 0)
        LogNode(id, "open beyond the limit of " + std::to_string(m_maxNodes) + " nodes refused, code " +
                        std::to_string(wire::TooManyNodesCode));
    SendControl(EncodeOpenResult(id, wire::TooManyNodesCode));
}

void ChannelSession::ClientClosed(NodeId id) {
    // With wide ids the relay answers the close of a live node with its own;
    // a closing id's close is that answer from the client, and frees it.
    const bool answer = m_wideIds && m_nodes.Find(id);
    ReleaseId(id);
    if (answer) QueueNode(id, EncodeCloseFrame(id), false);
}

void ChannelSession::ReleaseId(NodeId id) {
    // What waits for the client of a node it gave up would only hold up the
    // others: it goes at once (a close of the relay's own stays).
    m_queuedBytes -= m_schedule.DropData(id);
    m_queueSpace.NotifyAll();
    std::shared_ptr<Node> node = m_nodes.Release(id);
    if (!node) return;
    node->Detach();
    node->Finish();
}

void ChannelSession::EndNode(Node& node, const std::string& failure, bool sendClose) {
    if (!node.Attached() || m_closed) return;
    if (!failure.empty()) LogNode(node.Id(), failure);
    node.Detach();
    const NodeId id = node.Id();
    if (sendClose) QueueNode(id, EncodeCloseFrame(id), false);
    // The caller holds its own reference to the node.
    if (sendClose && m_wideIds) {
        m_nodes.KeepClosing(id);
    } else {
        m_nodes.Release(id);
    }
}

std::chrono::microseconds ChannelSession::RoundTrip() {
    const auto now = std::chrono::steady_clock::now();
    if (now - m_roundTripRead >= std::chrono::milliseconds(200)) {
        m_roundTrip = m_closed ? std::chrono::microseconds(0) : SmoothedRoundTrip(m_stream.Socket().native_handle());
        m_roundTripRead = now;
    }
    return m_roundTrip;
}

void ChannelSession::LogNode(NodeId id, const std::string& text) const {
    LogLine("relay " + m_peer + " account \"" + m_account + "\" node " + std::to_string(id) + ": " + text);
}

bool ChannelSession::RoomFor(NodeId id) const {
    const size_t size = m_services.config.limits.sendQueueBytes;
    return m_queuedBytes < size || (m_queuedBytes < 2 * size && !m_schedule.HasQueued(id));
}

asio::awaitable<bool> ChannelSession::SendData(Node& node, std::string_view data) {
    while (!RoomFor(node.Id()) && !m_closed && node.Attached()) co_await m_queueSpace.Wait();
    if (m_closed || !node.Attached()) co_return false;
    CountToClient(data.size());
    QueueNode(node.Id(), EncodeDataFrame(node.Id(), data), true);
    co_return true;
}

asio::awaitable<bool> ChannelSession::SendFrame(Node& node, std::string frame) {
    while (!RoomFor(node.Id()) && !m_closed && node.Attached()) co_await m_queueSpace.Wait();
    if (m_closed || !node.Attached()) co_return false;
    SetDataFrameHeader(frame, node.Id());
    CountToClient(frame.size() - DataFrameHeaderSize(node.Id()));
    QueueNode(node.Id(), std::move(frame), true);
    co_return true;
}

std::string ChannelSession::TakeFrameBuffer() {
    if (m_spareFrames.empty()) return {};
    std::string buffer = std::move(m_spareFrames.back());
    m_spareFrames.pop_back();
    return buffer;
}

void ChannelSession::SendControl(std::string packet) { Queue(std::move(packet)); }

void ChannelSession::SendNodeControl(NodeId id, std::string packet) { QueueNode(id, std::move(packet), false); }

void ChannelSession::Queue(std::string packet) {
    if (m_closed) return;
    m_queuedBytes += packet.size();
    m_schedule.PushControl(std::move(packet));
    m_queueReady.NotifyAll();
}

void ChannelSession::QueueNode(NodeId id, std::string packet, bool data) {
    if (m_closed) return;
    m_queuedBytes += packet.size();
    m_schedule.PushNode(id, std::move(packet), data);
    m_queueReady.NotifyAll();
}

asio::awaitable<void> ChannelSession::WriteLoop() {
    auto self = shared_from_this();
    // Cancelled (the watch below ended it), it finds the session closed.
    co_await asio::this_coro::throw_if_cancelled(false);
    std::vector<asio::const_buffer> buffers;
    std::vector<std::string> batch;
    for (;;) {
        while (m_schedule.Empty() && !m_closed) {
            if (m_spareFrames.empty()) {
                co_await m_queueReady.Wait();
            } else if (!co_await WithinTime(m_queueReady.Wait(), kSpareFramesKept)) {
                // Quiet for a while: the buffers kept for a bulk transfer's
                // next frames go, so that an idle channel holds none.
                m_spareFrames.clear();
                m_spareFrames.shrink_to_fit();
            }
        }
        if (m_closed) break;
        m_schedule.TakeBatch(batch, kBatchBytes, kMaxPacketsPerWrite);
        buffers.clear();
        for (const std::string& packet : batch) buffers.push_back(asio::buffer(packet));
        m_writeWatch.Begin();
        auto [ec, n] = co_await m_stream.Write(buffers);
        m_writeWatch.End();
        if (ec) {
            Shutdown("write error: " + ec.message());
            break;
        }
        for (std::string& packet : batch) {
            m_queuedBytes -= packet.size();
            if (packet.capacity() >= 4096 && m_spareFrames.size() < kMaxSpareFrames)
                m_spareFrames.push_back(std::move(packet));
        }
        m_queueSpace.NotifyAll();
    }
}

asio::awaitable<void> ChannelSession::WatchLiveness() {
    auto self = shared_from_this();
    using Clock = std::chrono::steady_clock;
    const auto limit = m_idle * wire::LivenessLimit;
    uint32_t token = 0;
    while (!m_closed) {
        // While the relay itself does not read, the client's frames wait in
        // the socket: that is no silence. It still hears a probe each idle
        // time, so that it knows the relay is there.
        if (m_readingPaused) m_lastReceived = Clock::now() - m_idle;
        const auto silent = Clock::now() - m_lastReceived;
        if (silent >= limit) {
            Shutdown("client silent for " + std::to_string(limit.count()) + " s, gone");
            co_return;
        }
        // At each further idle time of silence, one probe.
        const auto periods = silent / m_idle;
        if (periods > 0) SendControl(EncodeControlPayload(wire::EncodeProbe(wire::msg::Probe, ++token)));
        m_livenessTimer.expires_at(m_lastReceived + m_idle * (periods + 1));
        co_await m_livenessTimer.async_wait(kTuple);
    }
}

asio::awaitable<void> ChannelSession::WatchWrites() {
    co_await m_writeWatch.Stalled();
    Shutdown("client does not read");
}

asio::awaitable<std::error_code> ChannelSession::WriteWithinStall(const std::vector<asio::const_buffer>& buffers) {
    const auto stall = std::chrono::milliseconds(m_services.config.limits.stallTimeoutMs);
    const auto written = co_await WithinTime(m_stream.Write(buffers), stall);
    if (!written) co_return asio::error::timed_out;
    co_return std::get<0>(*written);
}

void ChannelSession::EndByException(const std::string& why) {
    if (m_closed) {
        LogLine("relay " + m_peer + " account \"" + m_account +
                "\": after the session's end, one of its tasks failed: " + why);
        return;
    }
    m_quietEnd = false;
    Shutdown("ended by an exception: " + why);
}

void ChannelSession::Shutdown(const std::string& reason) {
    if (m_closed) return;
    m_closed = true;
    if (!reason.empty()) m_endReason = reason;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_started).count();
    if (!m_quietEnd)
        LogLine("relay " + m_peer + " account \"" + m_account + "\" session end: " + m_endReason + "; nodes " +
                std::to_string(m_nodesOpened) +
                (m_refusedBeyondLimit > 0 ? " (" + std::to_string(m_refusedBeyondLimit) + " refused beyond the limit)"
                                          : std::string()) +
                ", bytes from client " + std::to_string(m_bytesFromClient) + ", to client " +
                std::to_string(m_bytesToClient) + ", " + std::to_string(seconds) + " s");
    m_stream.Close();
    for (const std::shared_ptr<Node>& node : m_nodes.ReleaseAll()) {
        node->Detach();
        node->Finish();
    }
    m_queueReady.NotifyAll();
    m_queueSpace.NotifyAll();
    m_budget.WakeAll();
    m_livenessTimer.cancel();
}

}  // namespace tarnwix::relay
