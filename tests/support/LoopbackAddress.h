// Test helper: one more address on the loopback interface, added with `ip`
// and removed again by the destructor, to make the kernel announce a real
// address and route change. Needs the right to change the network (root);
// Added() is false where the sandbox does not allow it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

namespace tarnwix::test {

class LoopbackAddress {
public:
    // An address of 127.0.0.0/8 that no other test is likely to use at the
    // same time, not yet added.
    LoopbackAddress() {
        std::random_device seed;
        std::mt19937 random(seed() ^ static_cast<unsigned>(::getpid()));
        m_address = "127." + std::to_string(100 + random() % 100) + "." + std::to_string(random() % 250 + 1) + "." +
                    std::to_string(random() % 250 + 1);
    }
    ~LoopbackAddress() { Remove(); }
    LoopbackAddress(const LoopbackAddress&) = delete;
    LoopbackAddress& operator=(const LoopbackAddress&) = delete;

    const std::string& Address() const { return m_address; }
    // Adds it to lo; false when that is not allowed here.
    bool Add() {
        m_added = Ip("add");
        return m_added;
    }
    void Remove() {
        if (m_added) Ip("del");
        m_added = false;
    }

private:
    bool Ip(const std::string& verb) const {
        const std::string command = "ip addr " + verb + " " + m_address + "/32 dev lo 2>/dev/null";
        return std::system(command.c_str()) == 0;
    }

    std::string m_address;
    bool m_added = false;
};

}  // namespace tarnwix::test
