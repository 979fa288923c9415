#pragma once
// What keeps password guessing slow and a flood of logins from locking real
// users out:
//  - failed password logins are counted per address and per account; after a
//    few free failures each further attempt waits, twice as long each time up
//    to a limit; the counts are forgotten after a quiet period;
//  - an account's count does not slow an address that has logged in before,
//    nor a login that shows the account's owner proof (given at an earlier
//    good login, good after a restart too), so guessing at someone's account
//    cannot lock its owner out;
//  - connections that have not logged in yet are bounded per address, at a
//    number that a NAT of a few thousand users connecting at once needs;
//  - password checks (Argon2id, slow on purpose) run a few at a time, in the
//    order they were asked for; part of that capacity is kept for addresses
//    that have logged in before and for proven owners, whose checks may pass
//    the others' in line.
// Thread-safe: sessions on every network thread share one guard. Times come
// from the caller, so tests need no clock.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwix::relay {

struct LoginGuardLimits {
    size_t unauthenticatedPerAddress = 4096;
    int freeFailures = 5;
    std::chrono::milliseconds firstDelay{1000};
    std::chrono::milliseconds maxDelay{60000};
    std::chrono::seconds forgetAfter{15 * 60};
    size_t passwordChecks = 2;    // at once, in all
    size_t reservedForKnown = 1;  // of those, kept for addresses seen logged in
    size_t maxTracked = 100000;   // addresses and accounts remembered, each
};

// The wait that `count` failures ask for, `sinceLast` after the last one:
// nothing for the free failures, then the first delay, doubled with each
// further failure up to the limit; the wait counts from the last failure.
std::chrono::milliseconds FailureDelay(const LoginGuardLimits& limits, int count, std::chrono::milliseconds sinceLast);

class LoginGuard {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginGuard(LoginGuardLimits limits = {});

    enum class Admission { Admitted, Refused, RefusedQuietly };
    // A new connection from `address`: Refused when it already has the most
    // connections that have not logged in (RefusedQuietly when that was said
    // for this address within the last minute, so a flood logs one line).
    Admission Admit(const std::string& address, Clock::time_point now);
    // The connection admitted above logged in or ended.
    void Release(const std::string& address);

    // How long a password login from `address` for `account` waits before its
    // check; `provenOwner`: it showed a valid owner proof for the account.
    std::chrono::milliseconds DelayFor(const std::string& address, const std::string& account, Clock::time_point now,
                                       bool provenOwner = false);
    // Queues a password check for a login from `address`: `start` is called
    // once it is its turn (at once, or from the EndCheck that frees a slot;
    // never with the guard's lock held), and EndCheck must follow when the
    // check is done. Checks start in the order they were queued; a proven
    // owner's may pass others' as a known address's does.
    void QueueCheck(const std::string& address, std::function<void()> start, bool provenOwner = false);
    void EndCheck();
    // Whether `address` has logged in before: an account's failures do not slow it.
    bool Known(const std::string& address);
    const LoginGuardLimits& Limits() const { return m_limits; }
    // The outcome of a password login.
    void Record(const std::string& address, const std::string& account, bool accepted, Clock::time_point now);

private:
    struct Failures {
        int count = 0;
        Clock::time_point last{};
    };
    struct AddressState {
        Failures failures;
        size_t pending = 0;  // connections not logged in yet
        bool known = false;  // has logged in with a password or ticket before
        Clock::time_point lastRefusalLogged{};
        Clock::time_point lastSeen{};
    };

    std::chrono::milliseconds DelayAfter(const Failures& failures, Clock::time_point now) const;
    void Forget(Failures& failures, Clock::time_point now) const;
    void Trim(Clock::time_point now);

    const LoginGuardLimits m_limits;
    std::mutex m_lock;  // guards every member below
    std::unordered_map<std::string, AddressState> m_addresses;
    std::unordered_map<std::string, Failures> m_accounts;  // by account, lower case
    size_t m_checks = 0;
    // Checks waiting for a slot, oldest first.
    struct QueuedCheck {
        std::string address;
        std::function<void()> start;
        bool provenOwner = false;
    };
    std::deque<QueuedCheck> m_queue;
    // Takes from m_queue the checks that may start now, oldest first; a
    // known address's check may pass others' that must wait. Lock held.
    std::vector<std::function<void()>> TakeStartable();
};

}  // namespace tarnwix::relay
