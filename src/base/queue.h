// A bounded first-in first-out queue shared by threads.
//
// Two uses in the server, both with capacity 4096:
// - the event queue: the money worker pushes and waits while it is full (push ends early,
//   returning false, when its stop token fires); the network's I/O threads post batches
//   without ever waiting; the tick loop drains it without ever waiting;
// - the money queue: the tick loop offers a job without waiting (false when full); the money
//   worker pops and waits while it is empty.
// Order is kept: items come out in the order they went in.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace base {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits while full; false when stop was requested before the item went in.
  bool push(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!notFull_.wait(lock, stop, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Never waits; false when full.
  bool offer(T item) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Waits while empty; empty result when stop was requested.
  std::optional<T> pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  // Appends every item of items (emptied) without waiting, past the capacity if need be, with
  // one lock and one wake-up: for a producer that must never wait and bounds what it posts
  // itself. Returns the queue's length after.
  std::size_t postAll(std::vector<T>& items) {
    std::lock_guard lock(mu_);
    for (auto& item : items) items_.push_back(std::move(item));
    items.clear();
    notEmpty_.notify_all();
    return items_.size();
  }

  // Moves everything queued now into out (appending) without waiting; returns the count.
  template <class Container>
  std::size_t drain(Container& out) {
    std::lock_guard lock(mu_);
    std::size_t n = items_.size();
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
    notFull_.notify_all();
    return n;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notFull_, notEmpty_;
  std::deque<T> items_;
};

}  // namespace base
