#include "base/table.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace base {

void* mapZeroed(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only advice: without huge pages the table works the same, with more page-table walks.
  (void)::madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void unmapZeroed(void* p, std::size_t bytes) {
  if (p) ::munmap(p, bytes);
}

void faultInNow(void* p, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  (void)::madvise(p, bytes, MADV_POPULATE_WRITE);
#else
  (void)p, (void)bytes;
#endif
}

std::size_t pageBytes() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace base
