/*
 * Keeps a row per address and per account with a failure count and the time of the last failure.
 * DelayFor turns the rows into a wait, Record raises or deletes them, and ForgetQuiet clears the
 * old ones. Each call is a single statement, so failures recorded by two relays at once both
 * count.
 */
#include "relay/FleetLoginFailures.h"

#include <algorithm>

#include "relay/PgConnection.h"

namespace tarnwix::relay {

namespace {

// Times are the database's, in milliseconds, so that relays' clocks need not agree.
constexpr const char* kNowMs = "(extract(epoch from clock_timestamp()) * 1000)::bigint";

}  // namespace

FleetLoginFailures::FleetLoginFailures(PgConnection& db, const LoginGuardLimits& limits) : m_db(db), m_limits(limits) {}

std::chrono::milliseconds FleetLoginFailures::DelayFor(const std::string& address, const std::string& account,
                                                       bool accountCounts) {
    // Lower case here and in Record lets all spellings of an account share one row. With
    // accountCounts false only the address row can match.
    const PgRows rows = m_db.Run(std::string("SELECT count, ") + kNowMs +
                                     " - last_ms FROM login_failures"
                                     " WHERE (kind = 'a' AND name = $1) OR ($3 AND kind = 'u' AND name = lower($2))",
                                 {address, account, accountCounts ? "true" : "false"});
    std::chrono::milliseconds delay{0};
    for (int i = 0; i < rows.Count(); ++i) {
        const std::chrono::milliseconds since(rows.Int(i, 1));
        // Old rows are skipped here as well, so the answer does not depend on when ForgetQuiet
        // last ran.
        if (since >= m_limits.forgetAfter) continue;
        // The longer wait wins: 2 s and 5 s give 5 s, not 7 s.
        delay = std::max(delay, FailureDelay(m_limits, int(rows.Int(i, 0)), since));
    }
    return delay;
}

// With a forgetting time of 1000 ms, a failure 400 ms after the last raises a count of 3 to 4,
// while one 1500 ms after it sets the count to 1.
void FleetLoginFailures::Record(const std::string& address, const std::string& account, bool accepted) {
    if (accepted) {
        m_db.Run("DELETE FROM login_failures WHERE (kind = 'a' AND name = $1) OR (kind = 'u' AND name = lower($2))",
                 {address, account});
        return;
    }
    // A count quiet for the forgetting time starts again from one.
    m_db.Run(std::string("INSERT INTO login_failures(kind, name, count, last_ms) VALUES ('a', $1, 1, ") + kNowMs +
                 "), ('u', lower($2), 1, " + kNowMs +
                 ") ON CONFLICT (kind, name) DO UPDATE SET"
                 " count = CASE WHEN login_failures.last_ms < EXCLUDED.last_ms - $3 THEN 1"
                 " ELSE login_failures.count + 1 END,"
                 " last_ms = EXCLUDED.last_ms",
             {address, account, std::to_string(std::chrono::milliseconds(m_limits.forgetAfter).count())});
}

void FleetLoginFailures::ForgetQuiet() {
    m_db.Run(std::string("DELETE FROM login_failures WHERE last_ms < ") + kNowMs + " - $1",
             {std::to_string(std::chrono::milliseconds(m_limits.forgetAfter).count())});
}

}  // namespace tarnwix::relay
