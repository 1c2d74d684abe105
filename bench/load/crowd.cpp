/*
 * Starts each client on its own thread at a staggered time, notes when each is welcomed, and stops
 * them staggered too. The calls go join, awaitWelcomes, leave. Client threads write to per-client
 * slots in vectors sized once at construction, while the caller's thread polls them and keeps the
 * welcome times itself.
 */
#include "load/crowd.h"

#include "base/clock.h"

namespace load {
namespace {

// How often the welcome watch looks at the clients' progress: fine enough for join times,
// cheap next to the clients themselves.
constexpr auto kWatchEvery = std::chrono::milliseconds(1);

}  // namespace

Crowd::Crowd(const bot::Options& opts, const net::Context& ctx, std::size_t n, std::FILE* events)
    : opts_(opts), ctx_(ctx), events_(events), progress_(n), summaries_(n), done_(n), welcomedAt_(n) {}

// Asks all to stop first, so they wind down together; the jthreads then join as threads_ is
// destroyed, before the slots they write to.
Crowd::~Crowd() {
  for (auto& t : threads_) t.request_stop();
}

// With a 10 s window and 4 clients the dials fall at 0, 2.5, 5 and 7.5 s, never at the window's
// end.
Crowd::Clock::time_point Crowd::dialAt(std::size_t i) const {
  return start_ + std::chrono::duration_cast<Clock::duration>(window_ * static_cast<double>(i) /
                                                              static_cast<double>(progress_.size()));
}

void Crowd::join(std::chrono::duration<double> window) {
  window_ = window;
  // Set before any thread exists, because the threads read both through dialAt.
  start_ = Clock::now();
  threads_.reserve(progress_.size());
  for (std::size_t i = 0; i < progress_.size(); ++i)
    threads_.emplace_back([this, i](std::stop_token stop) {
      if (base::sleepFor(dialAt(i) - Clock::now(), stop)) {
        bot::Options mine = opts_;
        mine.name += std::to_string(i);
        mine.seed += static_cast<std::int64_t>(i);
        summaries_[i] = bot::play(mine, ctx_, static_cast<int>(i), events_, progress_[i], stop);
      }
      // Set even when the stop came before the dial, so awaitWelcomes doesn't wait for a client
      // that never played.
      done_[i] = true;
    });
}

std::size_t Crowd::awaitWelcomes(Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    std::size_t welcomed = 0, settled = 0;
    for (std::size_t i = 0; i < progress_.size(); ++i) {
      // The first sighting is kept, so a time is late by up to about one polling interval.
      if (welcomedAt_[i] == Clock::time_point{} && progress_[i].welcomed) lastWelcome_ = welcomedAt_[i] = now;
      welcomed += welcomedAt_[i] != Clock::time_point{};
      settled += welcomedAt_[i] != Clock::time_point{} || done_[i];
    }
    if (settled == progress_.size() || now >= deadline) return welcomed;
    std::this_thread::sleep_for(kWatchEvery);
  }
}

void Crowd::leave(std::chrono::duration<double> window) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              window * static_cast<double>(i) / static_cast<double>(threads_.size())));
    threads_[i].request_stop();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
}

// Ask before leave(): afterwards every client is done and all the welcomed ones would count.
std::size_t Crowd::dropped() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < done_.size(); ++i) n += done_[i] && progress_[i].welcomed;
  return n;
}

std::vector<double> Crowd::joinSeconds() const {
  std::vector<double> out;
  for (std::size_t i = 0; i < welcomedAt_.size(); ++i)
    if (welcomedAt_[i] != Clock::time_point{})
      out.push_back(std::chrono::duration<double>(welcomedAt_[i] - dialAt(i)).count());
  return out;
}

}  // namespace load
