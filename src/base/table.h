// Table: a fixed-size array of zeroed elements for large tables read at random (hash tables
// of a million slots). Its memory comes straight from the system, zeroed and touched only
// where it is used, and the system is asked to back it with huge pages where it can, so a
// random read costs a cache miss and seldom a page-table walk as well.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace base {

// bytes of zeroed memory (nullptr for 0 bytes); throws std::bad_alloc when there is none.
void* mapZeroed(std::size_t bytes);
void unmapZeroed(void* p, std::size_t bytes);
// Asks the system to fault in the whole pages of [p, p + bytes) now, writable and with their
// content kept. Only advice: where the system cannot, the pages fault in on first use.
void faultInNow(void* p, std::size_t bytes);
// The system's page size in bytes.
std::size_t pageBytes();

template <class T>
class Table {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  Table() = default;
  explicit Table(std::size_t n) : data_(static_cast<T*>(mapZeroed(n * sizeof(T)))), size_(n) {}
  ~Table() { unmapZeroed(data_, size_ * sizeof(T)); }
  Table(Table&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Table& operator=(Table&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace base
