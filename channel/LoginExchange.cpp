/*
 * Logs in on an open relay connection and turns the reply into the terms that both sides then hold
 * to. Each pass of Run builds a body from the stored account, ticket and owner proof, sends it and
 * reads one reply; it then returns, raises an error, or opens the connection again and goes round.
 * A success stores the ticket and proof that the next Run puts into its body. Other threads share
 * the stored strings and the handler, so m_lock covers each access to them, but not the network
 * calls or the handlers.
 */
#include "channel/LoginExchange.h"

#include "channel/ChannelConn.h"
#include "channel/ChannelProtocol.h"
#include "common/ErrorLog.h"
#include "common/MessageTable.h"
#include "common/ProcessValues.h"
#include "platform/UrlParts.h"

namespace tarnwix {

namespace {

// Reads exactly count bytes (blocking); false when the connection ended first.
bool ReadExactly(TChannelConn& conn, std::string& into, std::size_t count) {
    // A zero count succeeds without touching the connection, since a reply may announce an empty
    // body.
    into.assign(count, '\0');
    if (count == 0) return true;
    return conn.Receive(into.data(), static_cast<int>(count), -1) == static_cast<int>(count);
}

}  // namespace

// The reporter is kept by reference and must outlive this object.
TLoginExchange::TLoginExchange(const TObject& reporter, int replyTimeoutMs, TLoginOffers offers)
    : m_reporter(reporter), m_replyTimeoutMs(replyTimeoutMs), m_offers(offers) {}

// Takes effect at the next body that Run builds; one already built keeps the old values. A new
// password for the same account leaves the owner proof in place.
void TLoginExchange::SetAccount(std::string account, std::string password) {
    std::lock_guard lock(m_lock);
    if (account != m_account) m_ownerProof.clear();  // it proves nothing for another account
    m_account = std::move(account);
    m_password = std::move(password);
}

// Returns a copy made under the lock, so the caller's string stays whole while another thread
// calls SetAccount.
std::string TLoginExchange::Account() const {
    std::lock_guard lock(m_lock);
    return m_account;
}

std::string TLoginExchange::Password() const {
    std::lock_guard lock(m_lock);
    return m_password;
}

std::string TLoginExchange::Ticket() const {
    std::lock_guard lock(m_lock);
    return m_ticket;
}

// Makes the next login a full one. It takes m_lock itself and the mutex is not recursive, so Run
// calls it outside its locked blocks.
void TLoginExchange::ForgetTicket() {
    std::lock_guard lock(m_lock);
    m_ticket.clear();
}

void TLoginExchange::SetRelayListHandler(std::function<void()> handler) {
    std::lock_guard lock(m_lock);
    m_relayListHandler = std::move(handler);
}

std::string TLoginExchange::Refusal() const {
    std::lock_guard lock(m_lock);
    return m_refusal;
}

TLoginExchange::TTerms TLoginExchange::Run(TChannelConn& conn) {
    const TObject* reporter = &m_reporter;
    {
        std::lock_guard lock(m_lock);
        m_refusal.clear();
    }
    for (;;) {
        // Default terms mean no flow control, no echoes and no wide ids.
        if (!conn.Connected()) return {};

        bool ticketLogin;
        bool offered = true;
        bool proofOffered = m_offers.ownerProof;
        // A flowWindow of 0 with a largestWindow of 1000 gives false: there would be no window to
        // grow.
        const bool growingOffered = m_offers.flowWindow > 0 && m_offers.largestWindow > 0;
        std::string body;
        {
            std::lock_guard lock(m_lock);
            // Read under the same lock as the body is built, so it describes the login really
            // sent, even if another thread forgets the ticket before the reply comes.
            ticketLogin = !m_ticket.empty();
            wire::Capabilities capabilities;
            capabilities.wideNodeIds = m_offers.wideIds;
            capabilities.ownerProof = m_offers.ownerProof;
            capabilities.proof = m_ownerProof;
            capabilities.liveness = m_offers.liveness;
            capabilities.growingWindows = growingOffered;
            if (growingOffered) capabilities.largestWindow = m_offers.largestWindow;
            // Captures by reference, so the second call sees the proof removed from capabilities.
            // At most three bodies are built: with everything, without the proof, and plain.
            const auto withOffers = [&] {
                return BuildLoginBody(m_ticket, m_account, m_password, RelayListVersion.load(), m_offers.flowWindow,
                                      m_offers.echo, &capabilities);
            };
            body = withOffers();
            if (body.size() > MaxLoginBody && proofOffered) {
                // The proof is the largest offer: it goes first.
                proofOffered = false;
                capabilities.ownerProof = false;
                capabilities.proof.clear();
                body = withOffers();
            }
            if (body.size() > MaxLoginBody) {
                // The account dialog checks the plain login; the offers are
                // left out rather than the login refused.
                offered = false;
                body = BuildLoginBody(m_ticket, m_account, m_password, RelayListVersion.load());
            }
        }
        // Even the plain body can be too long, and then nothing is left to drop.
        if (body.size() > MaxLoginBody) {
            RaiseCodeError(reporter, code::InvalidData, "Account and password are too long for the login");
        }
        const std::string request = BuildLoginRequest(body);
        if (conn.SendText(request) != static_cast<int>(request.size())) {
            RaiseCodeError(reporter, code::SendFailed, "");
        }

        // A failed wait (negative) is reported like one that ran out (0).
        if (conn.WaitData(m_replyTimeoutMs) <= 0) {
            ErrorCount.fetch_add(1);
            RaiseCodeError(reporter, code::OperationTimeout, MessageText(entry::ReceiveDataError));
        }
        std::string header, lengthBytes, replyBody;
        if (!ReadExactly(conn, header, 2)) RaiseCodeError(reporter, code::ConnectionClosed, "");
        std::size_t length = 0;
        // The two header bytes either hold the length themselves or announce two more bytes that
        // do; reading those extra bytes for a short reply would eat the start of its body.
        if (auto shortLength = ReplyShortLength(header)) {
            length = *shortLength;
        } else {
            if (!ReadExactly(conn, lengthBytes, 2)) RaiseCodeError(reporter, code::ConnectionClosed, "");
            length = ReplyLongLength(lengthBytes);
        }
        if (!ReadExactly(conn, replyBody, length)) RaiseCodeError(reporter, code::ConnectionClosed, "");

        const LoginReply reply = ParseLoginReply(replyBody);
        // Called before the status is looked at, so a refusal or a redirect passes its notice on
        // too.
        if (auto handler = NoticeHandler.Get()) handler(reply.notice);

        switch (reply.status) {
            case loginstatus::Success:
            case loginstatus::SuccessHttp: {
                // A relay that accepts what was not offered speaks another
                // protocol: nothing it sends could be read safely.
                const bool wideOffered = offered && m_offers.wideIds;
                // True only if the body of this pass carried the proof offer. If it was dropped
                // for length and the reply still accepts a proof, the check below rejects the
                // reply.
                proofOffered = proofOffered && offered;
                const std::optional<wire::Capabilities>& accepted = reply.capabilities;
                if (reply.capabilitiesMalformed || (accepted && accepted->wideNodeIds && !wideOffered) ||
                    (accepted && accepted->ownerProof && !proofOffered) ||
                    (accepted && accepted->liveness && !(offered && m_offers.liveness)) ||
                    (accepted && accepted->growingWindows && !(offered && growingOffered))) {
                    conn.Close();
                    RaiseCodeError(reporter, code::InvalidData, "Malformed login reply");
                }
                std::function<void()> relayListHandler;
                {
                    std::lock_guard lock(m_lock);
                    // An empty ticket in the reply makes the next login a full one. The old proof
                    // stays unless the reply brings a new one.
                    m_ticket = reply.ticket;
                    if (reply.capabilities && reply.capabilities->ownerProof) m_ownerProof = reply.capabilities->proof;
                    // Copied here and called after the lock is released, because a handler that
                    // asks for Account() or Ticket() would otherwise wait for itself.
                    relayListHandler = m_relayListHandler;
                }
                if (reply.memberLevel) m_memberLevel = *reply.memberLevel;
                if (!reply.relayListOrUrl.empty()) {
                    // The list goes in before its version and the handler runs last, so the
                    // handler finds both already new.
                    RelayList.Set(reply.relayListOrUrl);
                    RelayListVersion = reply.relayListVersion;
                    if (relayListHandler) relayListHandler();
                }
                if (!reply.providerInfo.empty()) ProviderInfo.Set(reply.providerInfo);
                // Flow control and echoes hold from this login on when both
                // sides offered them.
                TTerms terms;
                // A relay that names no window leaves 0, which turns flow control off although
                // this side offered it.
                if (offered && m_offers.flowWindow > 0) terms.peerWindow = reply.flowWindow.value_or(0);
                terms.echo = offered && m_offers.echo && reply.echo;
                if (offered && accepted && accepted->wideNodeIds) {
                    terms.wideIds = true;
                    terms.maxNodes = accepted->maxNodes;
                }
                if (offered && accepted && accepted->liveness) terms.idleSeconds = accepted->idleSeconds;
                // Windows grow only where there are windows.
                if (offered && accepted && accepted->growingWindows && terms.peerWindow > 0)
                    terms.peerLargestWindow = accepted->largestWindow;
                return terms;
            }
            case loginstatus::Redirect: {
                // The named relay gets a full login on a connection of its own.
                conn.Close();
                const TUrlParts url = SplitUrl(reply.relayListOrUrl);
                if (url.error != 0) RaiseCodeError(reporter, url.error, "");
                // Must come before the next pass: the relay named here gets account and password,
                // and its refusal then counts as final instead of leading back to the configured
                // relay.
                ForgetTicket();
                std::string host = url.host;
                int port = url.port;
                // Has to be set before Open, which makes the connection to the new address.
                conn.PrepareRedirect(url.scheme == "https");
                const int code = conn.Open(host, port, -1);
                if (conn.Connected()) continue;
                const std::string why = conn.OpenFailureText();
                RaiseCodeError(reporter, code, MessageText(entry::ConnectFailure) + (why.empty() ? "" : ": " + why));
            }
            case loginstatus::Refused:
                // Cannot repeat within one Run: the ticket is gone after this, and only a success
                // stores another, which ends the loop.
                if (ticketLogin) {
                    // A ticket the relay no longer knows: a full login on a fresh
                    // connection to the configured relay.
                    conn.Close();
                    ForgetTicket();
                    std::string host;
                    int port = 0;
                    const int code = conn.Open(host, port, -1);
                    if (conn.Connected()) continue;
                    ErrorCount.fetch_add(1);
                    RaiseCodeError(reporter, code, MessageText(entry::ConnectFailure));
                }
                {
                    std::lock_guard lock(m_lock);
                    m_refusal = reply.failureText.empty() ? "refused" : reply.failureText;
                }
                [[fallthrough]];
            // Statuses not named above end here too, with the relay's text and code 0.
            default: ErrorCount.fetch_add(1); RaiseCodeError(reporter, 0, reply.failureText);
        }
    }
}

}  // namespace tarnwix
