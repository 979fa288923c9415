// A value that one thread replaces whole while others read it: every reader
// gets a complete copy of either the old or the new value.
#pragma once

#include <mutex>
#include <utility>

namespace tarnwix {

template <typename T>
class SharedValue {
public:
    SharedValue() = default;
    explicit SharedValue(T initial) : m_value(std::move(initial)) {}
    SharedValue(const SharedValue&) = delete;
    SharedValue& operator=(const SharedValue&) = delete;

    T Get() const {
        std::lock_guard guard(m_lock);
        return m_value;
    }
    void Set(T value) {
        std::lock_guard guard(m_lock);
        m_value = std::move(value);
    }

private:
    // Guards m_value only; held just for the copy, never while calling out.
    mutable std::mutex m_lock;
    T m_value{};
};

}  // namespace tarnwix
