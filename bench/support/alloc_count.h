// Allocation counting for benchmarks: a program that links bench_alloc gets a global
// operator new that counts every call and every byte asked for, so a benchmark can report
// allocations per operation next to its time.
#pragma once

#include <cstdint>

namespace benchalloc {
std::uint64_t calls();  // operator new calls so far
std::uint64_t bytes();  // bytes those calls asked for
}  // namespace benchalloc
