#include "alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> callCount{0}, byteCount{0};

// Out of line, so the compiler does not pair the malloc and free below with new and delete.
[[gnu::noinline]] void* take(std::size_t n) {
  callCount.fetch_add(1, std::memory_order_relaxed);
  byteCount.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void give(void* p) noexcept { std::free(p); }
}  // namespace

namespace benchalloc {
std::uint64_t calls() { return callCount.load(std::memory_order_relaxed); }
std::uint64_t bytes() { return byteCount.load(std::memory_order_relaxed); }
}  // namespace benchalloc

void* operator new(std::size_t n) { return take(n); }
void* operator new[](std::size_t n) { return take(n); }
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, std::size_t) noexcept { give(p); }
void operator delete[](void* p, std::size_t) noexcept { give(p); }
