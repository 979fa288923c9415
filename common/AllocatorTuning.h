// The allocator settings of the two programs that move frames between
// threads: tarnwixd and the relay.
#pragma once

namespace tarnwix {

// Frame buffers are allocated on one thread and freed on another; without a
// fixed trim threshold glibc hands the freed pages back to the system after
// nearly every frame and faults them in again (in the relay, a third of its
// system time). Keeps up to 16 MiB of freed memory per arena instead, and
// serves buffers up to 1 MiB from the heap. Call once, before threads start.
void KeepFreedMemoryForReuse();

}  // namespace tarnwix
