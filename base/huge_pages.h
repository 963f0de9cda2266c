// Large tables in 2 MiB pages: used by the mesh loader for its two tables and by headmesh for
// its volumes and working tables, whose reader also has a volume's room faulted in on two
// threads before it fills it. Only hints to the kernel; where they are not taken, the tables
// are the same, filled the same way, in 4 KiB pages. No OpenGL, no failure to report.
//
// Why: on a virtual machine every page fault is a trap to the hypervisor (about 11 us here), so
// faulting a new table in 4 KiB pages costs several times more than filling it.
// glibc gives a block of this size a mapping of its own, which Linux places at a 2 MiB
// boundary; the block begins just after malloc's 16-byte header.

#pragma once

#include "base/worker.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <sys/mman.h>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kMallocHeader = 16;

// Asks for the whole 2 MiB pages of a block that nothing has touched beyond malloc's header.
inline void adviseHugePages(void* data, size_t bytes) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(data);
    uintptr_t begin = start & ~uintptr_t(kHugePage - 1);
    const uintptr_t end = (start + bytes) & ~uintptr_t(kHugePage - 1);
    // Whether the first 2 MiB page holds only the block and its own header.
    const bool ownFirstPage = start - begin <= kMallocHeader;
    if (!ownFirstPage) begin += kHugePage;
    if (end <= begin) return;
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    // The header was written before the advice, so that page is already a small one; a
    // collapse makes it huge too.
    if (ownFirstPage) madvise(reinterpret_cast<void*>(begin), kHugePage, MADV_COLLAPSE);
}

// reserve(), with the room advised into huge pages before anything touches it. A large table
// gets room up to the end of its last 2 MiB page, so that the last page is a whole one too.
template <typename T, typename A> void reserveInHugePages(std::vector<T, A>* table, size_t count) {
    const size_t bytes = count * sizeof(T);
    if (bytes < kHugePage) {
        table->reserve(count);
        return;
    }
    const size_t whole = (bytes + kMallocHeader + kHugePage - 1) & ~(kHugePage - 1);
    table->reserve((whole - kMallocHeader) / sizeof(T));
    // The block's mapping runs to the page's end, a few bytes past the last whole entry.
    adviseHugePages(table->data(), whole - kMallocHeader);
}

// Faults in the pages of [from, to) (its whole 4 KiB pages) as a write would, without writing.
// The kernel clears every page a process touches for the first time, and on a virtual machine
// whose host has not backed that memory yet this can take several times as long as filling
// it. A hint only: where the kernel has no MADV_POPULATE_WRITE (before Linux 5.14), the pages
// fault in when they are written.
inline void populatePages(const void* from, const void* to) {
    const uintptr_t page = 4096;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// `count` copies of `value`, in huge pages: a large working table that is filled at once. Its
// pages are faulted in by one call first, instead of one trap each as they are written (where
// the table takes pages given back earlier, or is too small for huge pages, those are 4 KiB).
template <typename T, typename A>
void fillInHugePages(std::vector<T, A>* table, size_t count, const T& value) {
    table->clear();
    reserveInHugePages(table, count);
    populatePages(table->data(), table->data() + count);
    table->assign(count, value);
}

// `count` entries that are not set here, in huge pages faulted in by one call: a working table
// whose every entry is written before it is read, which filling first would write twice.
template <typename T> std::unique_ptr<T[]> unfilledInHugePages(size_t count) {
    std::unique_ptr<T[]> table(new T[count]);
    adviseHugePages(table.get(), count * sizeof(T));
    populatePages(table.get(), table.get() + count);
    return table;
}

// [begin, end) faulted in, half on a second thread, before it is filled: two cores clear it in
// half the time.
template <typename T> void populateOnTwoThreads(const T* begin, const T* end) {
    if (size_t(end - begin) * sizeof(T) <= 2 * kHugePage) return;
    const T* middle = begin + (end - begin) / 2;
    Worker second([&] { populatePages(middle, end); });
    populatePages(begin, middle);
    if (!second.started()) populatePages(middle, end);
}

// The whole room of a table reserved above, faulted in on two threads before a reader fills it
// one block after another.
template <typename T, typename A> void populateOnTwoThreads(std::vector<T, A>* table) {
    populateOnTwoThreads(table->data(), table->data() + table->capacity());
}
