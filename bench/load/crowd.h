// N test clients in this process, each a bot::play on its own thread: they join spread
// evenly over a window, drive until told to leave, and leave spread over another window.
//
// The welcome times come from the clients' live progress, watched from the caller's thread;
// the bots' event lines go to one file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bot/bot.h"

namespace load {

class Crowd {
 public:
  using Clock = std::chrono::steady_clock;

  // Each client plays opts, with its number added to the name and the seed.
  Crowd(const bot::Options& opts, const net::Context& ctx, std::size_t n, std::FILE* events);
  ~Crowd();

  // Starts every client's thread; client i dials at start + i × window / n. Returns at once.
  void join(std::chrono::duration<double> window);
  // Watches until every client is welcomed or has ended, or until deadline; returns the
  // number welcomed.
  std::size_t awaitWelcomes(Clock::time_point deadline);
  // Stops client i at now + i × window / n, then waits for them all.
  void leave(std::chrono::duration<double> window);

  std::size_t size() const { return progress_.size(); }
  // Clients that were welcomed and whose play has ended since (dropped by the server).
  std::size_t dropped() const;
  Clock::time_point joinStart() const { return start_; }
  // From each welcomed client's dial time to its welcome, in seconds, in client order.
  std::vector<double> joinSeconds() const;
  Clock::time_point lastWelcome() const { return lastWelcome_; }
  // After leave().
  const std::vector<bot::Summary>& summaries() const { return summaries_; }

 private:
  Clock::time_point dialAt(std::size_t i) const;

  const bot::Options opts_;
  const net::Context& ctx_;
  bot::Printer events_;
  std::vector<bot::Progress> progress_;
  std::vector<bot::Summary> summaries_;
  std::vector<std::atomic<bool>> done_;
  std::vector<Clock::time_point> welcomedAt_;  // zero until seen
  std::vector<std::jthread> threads_;
  Clock::time_point start_{}, lastWelcome_{};
  std::chrono::duration<double> window_{};
};

}  // namespace load
