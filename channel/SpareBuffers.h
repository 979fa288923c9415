// Emptied frame buffers kept for the next frame, so that a busy channel does
// not allocate and free a buffer of up to 64 KiB per frame (and the allocator
// does not hand the pages back and fault them in again). Not locked: the
// owner guards it with the lock of what it belongs to.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarnwix {

class TSpareBuffers {
public:
    explicit TSpareBuffers(std::size_t most) : m_most(most) {}

    // An empty string, with room from an earlier frame when one is spare.
    std::string Take() {
        if (m_spare.empty()) return {};
        std::string buffer = std::move(m_spare.back());
        m_spare.pop_back();
        return buffer;
    }
    // Keeps the buffer of a used string (small ones are not worth keeping).
    void Keep(std::string& used) {
        if (m_spare.size() >= m_most || used.capacity() < 4096) return;
        used.clear();
        m_spare.push_back(std::move(used));
    }

private:
    const std::size_t m_most;
    std::vector<std::string> m_spare;
};

}  // namespace tarnwix
