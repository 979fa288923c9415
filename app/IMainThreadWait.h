// How the main thread waits for the outcome of a start and for the
// announcement page while its face stays usable: tarnwixd blocks on a
// condition variable (TBlockingWait); the desktop program runs a nested event
// loop, so its window, timer and menus keep working meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tarnwix {

class IMainThreadWait {
public:
    virtual ~IMainThreadWait() = default;
    // Returns once done() holds or limit has passed. done is asked on the
    // waiting thread, first at once and again after every Wake.
    virtual void WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) = 0;
    // Any thread, after changing something that a done() looks at.
    virtual void Wake() = 0;
};

class TBlockingWait final : public IMainThreadWait {
public:
    void WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) override;
    void Wake() override;

private:
    // m_lock orders a Wake after the change it announces against the
    // waiter's look at done(), so that no wake is lost.
    std::mutex m_lock;
    std::condition_variable m_woken;
    std::uint64_t m_wakes = 0;
};

}  // namespace tarnwix
