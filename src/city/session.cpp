#include "city/session.h"

#include <algorithm>
#include <string>

namespace city {

bool tokenBucket::take(base::TimePoint now) {
  if (!(limit_ > 0)) return true;
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(limit_, tokens_ + std::max(0.0, elapsed) * limit_);
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

std::shared_ptr<session> Server::newSession(std::shared_ptr<connection> conn) {
  auto ss = std::make_shared<session>();
  ss->conn = std::move(conn);
  ss->opened = clock->now();
  ss->ep = transport::Endpoint(ss->opened);
  return ss;
}

reader::reader(Server& srv, std::shared_ptr<connection> conn, std::vector<event>& batch)
    : srv_(srv), batch_(batch), ss_(srv.newSession(std::move(conn))), bucket_(srv.cfg.MaxPacketsPerSec, ss_->opened) {
  batch_.push_back(openEvent(ss_));
}

void reader::received(std::span<const std::uint8_t> datagram) {
  srv_.stats.bytesIn.fetch_add(static_cast<std::int64_t>(datagram.size()), std::memory_order_relaxed);
  if (!bucket_.take(srv_.clock->now())) return;
  event ev;
  ev.s = ss_;
  ev.packet.assign(datagram.begin(), datagram.end());
  batch_.push_back(std::move(ev));
}

void reader::closed() { batch_.push_back(closedEvent(ss_)); }

void Server::post(std::vector<event>& batch) {
  if (batch.empty()) return;
  // The tick loop has stalled: new datagrams are lost, as UDP would lose them, so memory stays
  // bounded; opens and closes still go, or sessions would be lost with them.
  if (events.size() >= eventQueueLimit) std::erase_if(batch, [](const event& ev) { return isPacket(ev); });
  events.postAll(batch);
}

namespace {

// The DTLS connection as the server uses it.
class dtlsConnection final : public connection {
 public:
  explicit dtlsConnection(std::shared_ptr<net::Peer> p) : p_(std::move(p)) {}
  base::Result<void> write(std::span<const std::uint8_t> d) override { return p_->write(d); }
  void welcomed() override { p_->welcomed(); }
  void close() override { p_->close(); }
  std::string remote() const override { return p_->remote().text(); }

 private:
  std::shared_ptr<net::Peer> p_;
};

class acceptor final : public net::Acceptor {
 public:
  acceptor(Server& srv, std::size_t threads) : srv_(srv), batches_(threads) {}
  std::shared_ptr<net::Receiver> opened(const std::shared_ptr<net::Peer>& p, unsigned thread) override {
    return std::make_shared<reader>(srv_, std::make_shared<dtlsConnection>(p), batches_.at(thread));
  }
  void failed(const net::Address& remote, const base::Error& err) override {
    srv_.log.info("handshake failed", {{"remote", remote.text()}, {"err", err}});
  }
  void batchDone(unsigned thread) override { srv_.post(batches_.at(thread)); }

 private:
  Server& srv_;
  std::vector<std::vector<event>> batches_;  // one per I/O thread, touched by it alone
};

}  // namespace

void serve(Server& srv, net::Listener& listener) {
  srv.sendQueued = [&listener] { listener.flush(); };
  listener.start(std::make_shared<acceptor>(srv, listener.threads()));
}

void Server::drop(const std::shared_ptr<session>& ss, std::string_view why) {
  if (sessions.erase(ss) == 0) return;
  std::erase(joinOrder, ss);
  ss->member = false;
  ss->conn->close();
  if (!ss->welcomed) return;
  --joins.welcomed;
  leaveTour(*ss);
  carsLeave(*ss);
  fareLeaves(*ss);
  const std::uint32_t avatar = ss->avatar;
  if (avatar != 0) {
    auto z = entZone.find(avatar);
    command c;
    c.remove = avatar;
    zones[z == entZone.end() ? 0 : static_cast<std::size_t>(z->second)].inbox.push_back(std::move(c));
    entZone.erase(avatar);
    ids.erase(avatar);
    avatars.erase(avatar);
  }
  auto p = players.find(ss->player);
  if (p != players.end() && p->second == ss) players.erase(p);
  log.info("player left", {{"entity", avatar}, {"why", why}});
}

void Server::reject(base::TimePoint now, const std::shared_ptr<session>& ss, std::string_view reason) {
  kiv::city::CityReliable m;
  m.mutable_reject()->set_reason(std::string(reason));
  sendReliable(now, ss, m);
  log.info("player rejected", {{"reason", reason}});
  drop(ss, reason);
}

// The datagram is queued; the network sends it with the tick's flush.
bool Server::write(session& ss, transport::Bytes datagram) {
  if (!ss.conn->write(datagram)) return false;
  stats.bytesOut += static_cast<std::int64_t>(datagram.size());
  return true;
}

void Server::sendReliable(base::TimePoint now, const std::shared_ptr<session>& ss, const kiv::city::CityReliable& m) {
  if (!connected(ss)) return;
  const std::string data = m.SerializeAsString();
  if (!ss->ep.SendReliable(data)) {
    // The outbox is over its ceiling: the client has stopped acknowledging for good.
    drop(ss, "bad packet");
    return;
  }
  // Each new piece goes out once now, in as many datagrams as that takes, within the burst.
  const std::int64_t burst = std::max<std::int64_t>(1, cfg.ReliableBurst);
  for (std::int64_t i = 0; i < burst; ++i) {
    (void)write(*ss, ss->ep.Build(now));
    if (!ss->ep.Due(now)) break;
  }
}

}  // namespace city
