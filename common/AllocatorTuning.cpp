#include "common/AllocatorTuning.h"

#include <malloc.h>

namespace tarnwix {

void KeepFreedMemoryForReuse() {
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace tarnwix
