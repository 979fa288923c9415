#pragma once
// The relay's part in the fleet's shared state, done on a thread of its own
// every few seconds: the tasks (refreshing the ticket keys, and whatever else
// the fleet shares) run in turn. A database that goes away is said once, and
// so is its return; the tasks simply run again at the next turn, which is
// how the relay finds the database again by itself.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwix::relay {

class FleetKeeper {
public:
    explicit FleetKeeper(std::chrono::milliseconds period);
    ~FleetKeeper();
    FleetKeeper(const FleetKeeper&) = delete;
    FleetKeeper& operator=(const FleetKeeper&) = delete;

    // Before Start only.
    void Add(std::function<void()> task);
    void Start();
    // Ends the thread after the turn under way; the final tasks (a relay that
    // stops saying so) run once more on the caller's thread.
    void Stop(const std::vector<std::function<void()>>& final = {});

private:
    void Run();
    void Turn(const std::vector<std::function<void()>>& tasks);

    const std::chrono::milliseconds m_period;
    std::vector<std::function<void()>> m_tasks;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_failing = false;  // the last turn failed: its line was written
    std::string m_lastFailure;
    std::thread m_thread;
};

}  // namespace tarnwix::relay
