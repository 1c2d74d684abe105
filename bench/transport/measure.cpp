// The benchmark programs' global operator new, counting the bytes every allocation asks for.
#include <atomic>
#include <cstdlib>
#include <new>

namespace measure {
std::atomic<std::size_t> allocated{0};
}  // namespace measure

void* operator new(std::size_t n) {
  measure::allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
