/*
 * Fixes glibc's malloc thresholds and caps its arenas at two, unless the environment decides.
 */
#include "common/AllocatorTuning.h"

#include <malloc.h>

#include <cstdlib>

namespace tarnwix {

void KeepFreedMemoryForReuse() {
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
}

}  // namespace tarnwix
