// Tests that hold thousands of sockets at once raise this process's limit on
// open descriptors to what the system allows (the soft limit may be 1024).
#pragma once

#include <sys/resource.h>

namespace tarnwix::test {

inline void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tarnwix::test
