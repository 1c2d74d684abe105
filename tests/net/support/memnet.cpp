/*
 * Joins clients and a server demultiplexer in memory, with no sockets. Both sides' senders lead to
 * route, which asks the filter for a fate and then hands the datagram to arrive, which gives it to
 * the demultiplexer or to the client's inbox. mu_ guards the filter, the client list, the sent log
 * and the held slots, while serverMu_ admits one delivery to the demultiplexer at a time.
 */
#include "net/support/memnet.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace nettest {

// Judges a datagram by its first DTLS record only. The 13-byte header has the content type at byte
// 0 and the epoch, high byte first, at bytes 3 and 4; the handshake type follows at byte 13. It is
// readable only in epoch 0, so a handshake record of a later epoch is called "finished".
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

net::Address fakeAddress(unsigned host, unsigned port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(0x0a000000u | host);
  return net::Address(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

struct MemNet::Client : net::InboxPipe::Sender {
  std::weak_ptr<MemNet> net;
  net::Address from;
  void sendTo(const net::Address&, std::span<const std::uint8_t> d) override {
    // The destination is ignored, since there is one server; from tells it which client is
    // speaking. Once the network is gone, sends do nothing.
    if (auto n = net.lock()) n->route(Dir::ToServer, from, d);
  }
};

// The server's sender: holds the network weakly, as the network holds the demultiplexer.
struct ServerSide : net::InboxPipe::Sender {
  std::weak_ptr<MemNet> net;
  void sendTo(const net::Address& to, std::span<const std::uint8_t> d) override {
    if (auto n = net.lock()) n->sendTo(to, d);
  }
};

// Returns null when the server context or the demultiplexer can't be made.
std::shared_ptr<MemNet> MemNet::make(const net::Certificate& cert, net::Limits limits) {
  auto n = std::shared_ptr<MemNet>(new MemNet);
  auto ctx = net::Context::server(cert);
  if (!ctx) return nullptr;
  auto side = std::make_shared<ServerSide>();
  side->net = n;
  auto d = net::Demux::make(*ctx, limits, side);
  if (!d) return nullptr;
  n->demux_ = *d;
  return n;
}

void MemNet::setFilter(Filter f) {
  std::lock_guard lock(mu_);
  filter_ = std::move(f);
}

std::shared_ptr<net::Conn> MemNet::client(const net::Address& from, const std::string& caPem,
                                          const std::string& serverName) {
  auto ctx = net::Context::client(caPem, serverName);
  return ctx ? client(from, *ctx) : nullptr;
}

std::shared_ptr<net::InboxPipe> MemNet::attach(const net::Address& from) {
  auto sender = std::make_shared<Client>();
  sender->net = weak_from_this();
  sender->from = from;
  auto pipe = std::make_shared<net::InboxPipe>(sender, from, 64 * 1024);
  std::lock_guard lock(mu_);
  // A new client at a used address replaces the old one, which can still send but gets no more
  // datagrams.
  std::erase_if(clients_, [&](auto& c) { return c.first == from; });
  clients_.emplace_back(from, pipe);
  return pipe;
}

std::shared_ptr<net::Conn> MemNet::client(const net::Address& from, const net::Context& ctx) {
  auto conn = net::Conn::client(ctx, attach(from), fakeAddress(1, 4433));
  return conn ? *conn : nullptr;
}

// Goes straight to arrive, so the filter neither sees nor changes it.
void MemNet::inject(const net::Address& from, std::span<const std::uint8_t> d) { arrive(Dir::ToServer, from, d); }

std::vector<std::vector<std::uint8_t>> MemNet::sentTo(const net::Address& peer) const {
  std::lock_guard lock(mu_);
  std::vector<std::vector<std::uint8_t>> out;
  for (auto& [to, d] : sent_)
    if (to == peer) out.push_back(d);
  return out;
}

void MemNet::sendTo(const net::Address& to, std::span<const std::uint8_t> d) {
  {
    std::lock_guard lock(mu_);
    // Logged before the filter decides, so sentTo also lists datagrams that were then dropped or
    // held.
    sent_.emplace_back(to, std::vector<std::uint8_t>(d.begin(), d.end()));
  }
  route(Dir::ToClient, to, d);
}

void MemNet::route(Dir dir, const net::Address& client, std::span<const std::uint8_t> d) {
  Fate fate = Fate::Pass;
  std::optional<std::tuple<Dir, net::Address, std::vector<std::uint8_t>>> release;
  {
    std::lock_guard lock(mu_);
    // The filter is called with mu_ held, so it must not call back into setFilter, sentTo or
    // attach.
    if (filter_) fate = filter_(dir, client, d);
    auto& held = held_[static_cast<int>(dir)];
    if (fate == Fate::Hold) {
      if (!held) {
        // The slot is shared by all clients in a direction, so the address is kept too: A's held
        // datagram may be released by one for B and still reaches A.
        held.emplace(dir, client, std::vector<std::uint8_t>(d.begin(), d.end()));
        return;
      }
      fate = Fate::Pass;  // one held datagram at a time
    }
    if (fate != Fate::Drop && held) {
      release = std::move(held);
      held.reset();
    }
  }
  if (fate == Fate::Drop) return;
  // Delivery waits until mu_ is released, because arrive locks it again to look up a client.
  arrive(dir, client, d);
  if (fate == Fate::Duplicate) arrive(dir, client, d);
  if (release) arrive(std::get<0>(*release), std::get<1>(*release), std::get<2>(*release));
}

void MemNet::arrive(Dir dir, const net::Address& client, std::span<const std::uint8_t> d) {
  if (dir == Dir::ToServer) {
    // A lock apart from mu_, so a reply sent from inside deliver can still take mu_ in sendTo.
    std::lock_guard lock(serverMu_);
    demux_->deliver(client, d);
    return;
  }
  std::shared_ptr<net::InboxPipe> pipe;
  {
    std::lock_guard lock(mu_);
    // The list doesn't keep pipes alive: if the client's is gone, lock gives null and the datagram
    // is discarded.
    for (auto& [addr, p] : clients_)
      if (addr == client) pipe = p.lock();
  }
  if (pipe) pipe->push(d);
}

}  // namespace nettest
