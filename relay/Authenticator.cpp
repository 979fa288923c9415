/*
 * Turns a login request into the reply and the log details that go with it. Judge answers with a
 * redirect when one is configured, before it looks at any ticket or account; otherwise
 * JudgeWithAccounts settles who is asking, and Refuse or FillSuccess builds the outcome. The
 * members are not changed after construction, so judging keeps no state between logins.
 */
#include "relay/Authenticator.h"

#include "relay/AccountStore.h"
#include "relay/PgConnection.h"

namespace tarnwix::relay {

// The relay list and provider description are encoded once here, while config itself is kept by
// reference and must outlive this object.
Authenticator::Authenticator(const RelayConfig& config, AccountStore* accounts, const TicketIssuer& tickets)
    : m_config(config),
      m_accounts(accounts),
      m_tickets(tickets),
      m_relayList(EncodeRelayList(config.relayList)),
      m_providerInfo(EncodeProviderInfo(config)) {
    if (m_accounts) m_dummyHash = AccountStore::HashPassword("unknown account");
}

LoginOutcome Authenticator::Refuse(std::string account, std::string text, std::string why) const {
    LoginOutcome out;
    out.reply.status = 401;
    out.reply.failureText = std::move(text);
    out.reply.notice = m_config.notice;
    out.account = std::move(account);
    out.why = std::move(why);
    return out;
}

void Authenticator::FillSuccess(LoginOutcome& out, const LoginRequest& request, int64_t now) const {
    out.accepted = true;
    out.reply.status = 200;
    out.reply.ticket = m_tickets.Issue(out.account, now);
    // With relay list version 5, a password login that reports 4 gets the list and one that
    // reports 5 does not; version 0 turns sending off.
    if (!request.ticketLogin && m_config.relayListVersion != 0 && request.listVersion < m_config.relayListVersion) {
        out.reply.relayList = m_relayList;
        out.reply.listVersion = m_config.relayListVersion;
    }
    out.reply.providerInfo = m_providerInfo;
    out.reply.notice = m_config.notice;
}

LoginOutcome Authenticator::Judge(const LoginRequest& request, int64_t now) const {
    if (!m_config.redirectUrl.empty()) {
        LoginOutcome out;
        out.reply.status = 302;
        out.reply.redirectUrl = m_config.redirectUrl;
        out.account = request.account;
        out.why = "redirected to " + m_config.redirectUrl;
        out.judged = false;
        return out;
    }
    try {
        return JudgeWithAccounts(request, now);
    } catch (const DatabaseUnavailable& e) {
        // Refuse sets 401 and leaves judged true, so both are overwritten here.
        LoginOutcome out = Refuse(request.account, "The account service is unavailable; try again shortly", e.what());
        out.reply.status = kDatabaseUnavailable;
        out.judged = false;
        return out;
    }
}

LoginOutcome Authenticator::JudgeWithAccounts(const LoginRequest& request, int64_t now) const {
    LoginOutcome out;
    if (request.ticketLogin) {
        auto account = m_tickets.Verify(request.ticket, now);
        if (!account) return Refuse("", "Login ticket expired", "ticket refused");
        out.account = *account;
    } else {
        out.account = request.account;
    }

    if (!m_accounts) {
        out.reply.level = 0;
        FillSuccess(out, request, now);
        return out;
    }

    auto account = m_accounts->Find(out.account);
    if (!request.ticketLogin) {
        // The hash is checked before the account is tested; moved behind !account in the condition
        // below, it would be skipped for unknown accounts.
        const bool passwordOk =
            AccountStore::VerifyPassword(account ? account->passwordHash : m_dummyHash, request.password);
        if (!account || !passwordOk) {
            return Refuse(out.account, "Account or password incorrect", account ? "wrong password" : "unknown account");
        }
    } else if (!account) {
        return Refuse(out.account, "Login ticket expired", "ticket for a removed account");
    }
    // Tested after the password or ticket, so a wrong password gets the same answer whether or not
    // the account is enabled.
    if (!account->enabled) return Refuse(out.account, "Account disabled", "account disabled");
    // The stored spelling replaces the one sent, and must do so before FillSuccess, which issues
    // the ticket for out.account.
    out.account = account->email;
    out.reply.level = account->level;
    FillSuccess(out, request, now);
    return out;
}

}  // namespace tarnwix::relay
