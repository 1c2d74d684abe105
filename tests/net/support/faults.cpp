/*
 * Wraps a client's pipe and asks the filter for the fate of each datagram the client sends or the
 * inner pipe delivers. Each direction has one slot for a held datagram, guarded with the filter
 * and the ready queue by mu_, while calls to the inner pipe are made unlocked.
 */
#include "net/support/faults.h"

namespace nettest {

std::string kindOf(std::span<const std::uint8_t> d) {
  if (d.size() < 13) return "other";
  unsigned epoch = d[3] << 8 | d[4];
  switch (d[0]) {
    case 20: return "ccs";
    case 21: return "alert";
    case 23: return "app";
    case 22: break;
    default: return "other";
  }
  if (epoch != 0) return "finished";
  if (d.size() < 14) return "other";
  static const std::pair<int, const char*> names[] = {
      {1, "client_hello"},         {3, "hello_verify"},       {2, "server_hello"},        {11, "certificate"},
      {12, "server_key_exchange"}, {14, "server_hello_done"}, {16, "client_key_exchange"}};
  for (auto [type, name] : names)
    if (d[13] == type) return name;
  return "other";
}

void FaultPipe::setFilter(Filter f) {
  std::lock_guard lock(mu_);
  filter_ = std::move(f);
}

// The filter runs with mu_ held, so it must not call setFilter on this pipe.
Fate FaultPipe::fate(Dir dir, std::span<const std::uint8_t> d) {
  std::lock_guard lock(mu_);
  Fate f = filter_ ? filter_(dir, d) : Fate::Pass;
  auto& held = held_[static_cast<int>(dir)];
  if (f == Fate::Hold) {
    // With the slot taken, a second Hold becomes Pass and so frees the first: holding A and then B
    // delivers B, A.
    if (!held) {
      held.emplace(d.begin(), d.end());
      return Fate::Hold;
    }
    f = Fate::Pass;  // one held datagram at a time
  }
  return f;
}

void FaultPipe::send(std::span<const std::uint8_t> d) {
  Fate f = fate(Dir::ToServer, d);
  // A dropped datagram returns before the release, so a held one waits for the next that gets
  // through.
  if (f == Fate::Drop || f == Fate::Hold) return;
  inner_->send(d);
  if (f == Fate::Duplicate) inner_->send(d);
  std::optional<std::vector<std::uint8_t>> release;
  {
    std::lock_guard lock(mu_);
    release.swap(held_[0]);
  }
  if (release) inner_->send(*release);
}

net::Wait FaultPipe::receive(std::vector<std::uint8_t>& out, base::TimePoint deadline) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Queued datagrams have already met their fate and skip the filter.
      if (!ready_.empty()) {
        out = std::move(ready_.front());
        ready_.pop_front();
        return net::Wait::Datagram;
      }
    }
    net::Wait w = inner_->receive(out, deadline);
    if (w != net::Wait::Datagram) return w;
    Fate f = fate(Dir::ToClient, out);
    if (f == Fate::Drop || f == Fate::Hold) continue;
    std::lock_guard lock(mu_);
    // The copy is queued ahead of the held datagram: with A held and B duplicated, the client
    // reads B, B, A.
    if (f == Fate::Duplicate) ready_.push_back(out);
    if (held_[1]) {
      ready_.push_back(std::move(*held_[1]));
      held_[1].reset();
    }
    return net::Wait::Datagram;
  }
}

}  // namespace nettest
