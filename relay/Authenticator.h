#pragma once
// Decides what a login request gets: a redirect, a refusal (401 with a text)
// or success with a fresh ticket, the membership level, and the relay list,
// provider description and notice that the configuration asks for. When the
// account database cannot be reached, the login is refused with 503: a client
// keeps its ticket after any refusal but 401 and tries again at its next
// reconnect, where a 401 would make it forget the ticket and take the
// account or password for wrong. Blocking (a password check costs Argon2id
// time, the database a round trip), so sessions run it off their thread.
#include <cstdint>
#include <string>

#include "relay/LoginMessages.h"
#include "relay/RelayConfig.h"
#include "relay/TicketIssuer.h"

namespace tarnwix::relay {

class AccountStore;

struct LoginOutcome {
    LoginReply reply;
    bool accepted = false;
    // The account or ticket was judged (not redirected, not left unjudged
    // because the database was gone): a refusal counts as a failed login.
    bool judged = true;
    std::string account;  // for the log line; empty when unknown
    std::string why;      // refusal reason for the log line
};

class Authenticator {
public:
    // accounts is null in open mode.
    Authenticator(const RelayConfig& config, AccountStore* accounts, const TicketIssuer& tickets);

    LoginOutcome Judge(const LoginRequest& request, int64_t now) const;

    static constexpr uint16_t kDatabaseUnavailable = 503;

private:
    LoginOutcome JudgeWithAccounts(const LoginRequest& request, int64_t now) const;
    LoginOutcome Refuse(std::string account, std::string text, std::string why) const;
    void FillSuccess(LoginOutcome& out, const LoginRequest& request, int64_t now) const;

    const RelayConfig& m_config;
    AccountStore* m_accounts;
    const TicketIssuer& m_tickets;
    std::string m_relayList;
    std::string m_providerInfo;
    std::string m_dummyHash;  // checked for unknown accounts so that timing does not tell them apart
};

}  // namespace tarnwix::relay
