#include "headmesh/tuning.h"
#include "base/huge_pages.h"

#include <meshoptimizer.h>

#include <climits>
#include <new>

#include <malloc.h>

namespace {

// meshoptimizer's working tables, in huge pages like ours.
void* allocateInHugePages(size_t bytes) {
    void* block = ::operator new(bytes);
    adviseHugePages(block, bytes);
    return block;
}

void release(void* block) {
    ::operator delete(block);
}

} // namespace

void tuneProcess(ProcessRole role) {
    if (role == ProcessRole::Command) {
        // By default glibc maps each large table afresh and gives it back on free, so every
        // step faults and zeroes new pages, which on a virtual machine costs more than filling
        // them. Kept in one heap that is never trimmed, a freed table's pages serve the next.
        mallopt(M_ARENA_MAX, 1);
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, INT_MAX);
        meshopt_setAllocator(allocateInHugePages, release);
        return;
    }
    // Each request allocates and frees buffers of a file's size. Kept in the heap instead of
    // mapped and unmapped each time, their pages fault in once, not once a file: on a virtual
    // machine every fault is a trip to the hypervisor. A heap grown by one large file is
    // trimmed, since the next request runs under a budget of its own.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}
