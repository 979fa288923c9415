// The allocator settings of the two programs that move frames between
// threads: tarnwixd and the relay.
#pragma once

namespace tarnwix {

// Frame buffers are allocated on one thread and freed on another; without a
// fixed trim threshold glibc hands the freed pages back to the system after
// nearly every frame and faults them in again (in the relay, a third of its
// system time). Keeps up to 16 MiB of freed memory per arena instead, and
// serves buffers up to 1 MiB from the heap.
//
// The arenas are also limited to two (MALLOC_ARENA_MAX in the environment
// still decides where it is set): glibc gives busy threads arenas of their
// own, up to eight per core, and each would keep its 16 MiB, so that every
// burst of 30 connections left about 75 MiB more resident in tarnwixd, for
// no measurable gain in speed. Call once, before threads start.
void KeepFreedMemoryForReuse();

}  // namespace tarnwix
