/*
 * Decides how long a password login waits and which queued password checks may run. A connection
 * is counted by Admit until Release; a login asks DelayFor, takes its turn through QueueCheck, and
 * reports back with EndCheck and Record, whose counts feed the next DelayFor. One mutex covers the
 * tables, the queue and the count of running checks.
 */
#include "relay/LoginGuard.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tarnwix::relay {

namespace {

// Account names differing only in letter case share one failure count. The lambda takes unsigned
// char because tolower is undefined for negative values.
std::string Lower(const std::string& text) {
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

}  // namespace

namespace {
// Leaves at least one check slot, one of them open to unknown addresses, and one connection per
// address. The order matters: passwordChecks must be at least 1 before 1 is subtracted from it, or
// the unsigned result would wrap. With 2 checks and 5 reserved, the reserve becomes 1.
LoginGuardLimits Sane(LoginGuardLimits limits) {
    limits.passwordChecks = std::max<size_t>(limits.passwordChecks, 1);
    limits.reservedForKnown = std::min(limits.reservedForKnown, limits.passwordChecks - 1);
    limits.unauthenticatedPerAddress = std::max<size_t>(limits.unauthenticatedPerAddress, 1);
    return limits;
}
}  // namespace

LoginGuard::LoginGuard(LoginGuardLimits limits) : m_limits(Sane(limits)) {}

void LoginGuard::Forget(Failures& failures, Clock::time_point now) const {
    if (failures.count > 0 && now - failures.last >= m_limits.forgetAfter) failures = {};
}

std::chrono::milliseconds FailureDelay(const LoginGuardLimits& limits, int count, std::chrono::milliseconds sinceLast) {
    // With the default limits the fifth failure already gives over = 0 and a wait of 1 s, the
    // sixth 2 s, the seventh 4 s; the eleventh reaches 64 s and is cut to 60 s. The loop ends once
    // the limit is reached, so a huge count cannot overflow the delay.
    const int over = count - limits.freeFailures;
    if (over < 0) return std::chrono::milliseconds(0);
    std::chrono::milliseconds delay = limits.firstDelay;
    for (int i = 0; i < over && delay < limits.maxDelay; ++i) delay *= 2;
    delay = std::min(delay, limits.maxDelay);
    // The wait counts from the last failure: a patient client waits no longer.
    return sinceLast >= delay ? std::chrono::milliseconds(0) : delay - sinceLast;
}

std::chrono::milliseconds LoginGuard::DelayAfter(const Failures& failures, Clock::time_point now) const {
    return FailureDelay(m_limits, failures.count,
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - failures.last));
}

// Keeps the tables bounded: first what is quiet and harmless is dropped, then,
// under a flood of distinct addresses, the oldest half of what remains.
void LoginGuard::Trim(Clock::time_point now) {
    if (m_addresses.size() > m_limits.maxTracked) {
        std::erase_if(m_addresses, [&](const auto& entry) {
            const AddressState& s = entry.second;
            return s.pending == 0 && !s.known && now - s.lastSeen >= m_limits.forgetAfter;
        });
    }
    if (m_addresses.size() > m_limits.maxTracked) {
        std::vector<Clock::time_point> seen;
        for (const auto& [address, state] : m_addresses) seen.push_back(state.lastSeen);
        std::nth_element(seen.begin(), seen.begin() + long(seen.size() / 2), seen.end());
        const Clock::time_point median = seen[seen.size() / 2];
        // An address with pending connections stays, or its count would be lost and the next Admit
        // would start from zero. Entries exactly as old as the median stay too, while being known
        // protects none here.
        std::erase_if(m_addresses,
                      [&](const auto& entry) { return entry.second.pending == 0 && entry.second.lastSeen < median; });
    }
    if (m_accounts.size() > m_limits.maxTracked) {
        std::erase_if(m_accounts, [&](const auto& entry) { return now - entry.second.last >= m_limits.forgetAfter; });
        if (m_accounts.size() > m_limits.maxTracked) m_accounts.clear();
    }
}

LoginGuard::Admission LoginGuard::Admit(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(m_lock);
    AddressState& state = m_addresses[address];
    state.lastSeen = now;
    if (state.pending >= m_limits.unauthenticatedPerAddress) {
        // A default time means no refusal was logged yet; without that test a refusal in the
        // clock's first minute would go unlogged. Quiet refusals leave the time alone, so a
        // lasting flood still logs about once a minute.
        if (now - state.lastRefusalLogged < std::chrono::minutes(1) && state.lastRefusalLogged != Clock::time_point{}) {
            return Admission::RefusedQuietly;
        }
        state.lastRefusalLogged = now;
        return Admission::Refused;
    }
    ++state.pending;
    // Comes after the last use of state, since Trim may erase entries. The one just admitted has a
    // pending connection and stays.
    Trim(now);
    return Admission::Admitted;
}

void LoginGuard::Release(const std::string& address) {
    std::lock_guard lock(m_lock);
    auto it = m_addresses.find(address);
    if (it != m_addresses.end() && it->second.pending > 0) --it->second.pending;
}

std::chrono::milliseconds LoginGuard::DelayFor(const std::string& address, const std::string& account,
                                               Clock::time_point now, bool provenOwner) {
    std::lock_guard lock(m_lock);
    std::chrono::milliseconds delay{0};
    bool known = provenOwner;
    if (auto it = m_addresses.find(address); it != m_addresses.end()) {
        Forget(it->second.failures, now);
        delay = DelayAfter(it->second.failures, now);
        known = known || it->second.known;
    }
    // The longer wait counts, not the sum: 2 s for the address and 8 s for the account give 8 s. A
    // known address or proven owner waits for the address's own failures only.
    if (!known) {
        if (auto it = m_accounts.find(Lower(account)); it != m_accounts.end()) {
            Forget(it->second, now);
            delay = std::max(delay, DelayAfter(it->second, now));
        }
    }
    return delay;
}

bool LoginGuard::Known(const std::string& address) {
    std::lock_guard lock(m_lock);
    const auto it = m_addresses.find(address);
    return it != m_addresses.end() && it->second.known;
}

std::vector<std::function<void()>> LoginGuard::TakeStartable() {
    std::vector<std::function<void()>> startable;
    // With the defaults this is 1. An unknown address starts only while no check runs at all,
    // since known ones count in m_checks too; a known address may take the second slot.
    const size_t forOthers = m_limits.passwordChecks - m_limits.reservedForKnown;
    for (auto it = m_queue.begin(); it != m_queue.end() && m_checks < m_limits.passwordChecks;) {
        // Known now, though perhaps not when it was queued: the first login
        // through a NAT makes its address known to the rest in line.
        const auto state = m_addresses.find(it->address);
        const bool known = it->provenOwner || (state != m_addresses.end() && state->second.known);
        // Passes over this entry instead of stopping, so a known address further back can use the
        // reserved slot. The entry keeps its place in line.
        if (!known && m_checks >= forOthers) {
            ++it;
            continue;
        }
        // The slot is taken here, under the lock, and not when start runs, so another thread
        // cannot hand it out again in between.
        ++m_checks;
        startable.push_back(std::move(it->start));
        it = m_queue.erase(it);
    }
    return startable;
}

void LoginGuard::QueueCheck(const std::string& address, std::function<void()> start, bool provenOwner) {
    std::vector<std::function<void()>> startable;
    {
        std::lock_guard lock(m_lock);
        m_queue.push_back({address, std::move(start), provenOwner});
        startable = TakeStartable();
    }
    // Run outside the lock because start may finish at once and call EndCheck, which locks the
    // same non-recursive mutex.
    for (auto& begin : startable) begin();
}

void LoginGuard::EndCheck() {
    std::vector<std::function<void()>> startable;
    {
        std::lock_guard lock(m_lock);
        if (m_checks > 0) --m_checks;
        startable = TakeStartable();
    }
    for (auto& begin : startable) begin();
}

void LoginGuard::Record(const std::string& address, const std::string& account, bool accepted, Clock::time_point now) {
    std::lock_guard lock(m_lock);
    AddressState& state = m_addresses[address];
    state.lastSeen = now;
    if (accepted) {
        state.known = true;
        state.failures = {};
        // A good login clears the account's count for every address, not just this one.
        m_accounts.erase(Lower(account));
    } else {
        Failures& byAccount = m_accounts[Lower(account)];
        Forget(state.failures, now);
        Forget(byAccount, now);
        ++state.failures.count;
        state.failures.last = now;
        ++byAccount.count;
        byAccount.last = now;
    }
    Trim(now);
}

}  // namespace tarnwix::relay
