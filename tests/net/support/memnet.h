// An in-memory network between one server demultiplexer and any number of clients, with
// faults chosen per datagram: loss, duplication and reordering (a held datagram goes out
// right after the next one in the same direction).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/cert.h"
#include "net/conn.h"
#include "net/demux.h"
#include "net/dtls.h"

namespace nettest {

enum class Dir { ToServer, ToClient };
enum class Fate { Pass, Drop, Duplicate, Hold };

// What a datagram is, for choosing faults: "client_hello", "hello_verify", "server_hello",
// "certificate", "server_key_exchange", "server_hello_done", "client_key_exchange", "ccs",
// "finished" (an encrypted handshake record), "app", "alert", or "other".
std::string kindOf(std::span<const std::uint8_t> datagram);

// A peer address on the fake network: 10.0.0.<host>:<port>.
net::Address fakeAddress(unsigned host, unsigned port);

class MemNet : public net::InboxPipe::Sender, public std::enable_shared_from_this<MemNet> {
 public:
  using Filter = std::function<Fate(Dir, const net::Address& client, std::span<const std::uint8_t>)>;

  static std::shared_ptr<MemNet> make(const net::Certificate& cert, net::Limits limits = {});

  net::Demux& demux() { return *demux_; }
  void setFilter(Filter f);

  // A client at from, trusting caPem for serverName. Its datagrams reach the demultiplexer.
  std::shared_ptr<net::Conn> client(const net::Address& from, const std::string& caPem,
                                    const std::string& serverName = "localhost");
  std::shared_ptr<net::Conn> client(const net::Address& from, const net::Context& ctx);
  // The pipe a client at from uses: what the server sends there arrives in it.
  std::shared_ptr<net::InboxPipe> attach(const net::Address& from);
  // Sends raw bytes to the server as from.
  void inject(const net::Address& from, std::span<const std::uint8_t> datagram);
  // Every datagram the server sent to a peer, in order (kept for inspection).
  std::vector<std::vector<std::uint8_t>> sentTo(const net::Address& peer) const;

  void sendTo(const net::Address& to, std::span<const std::uint8_t> datagram) override;

 private:
  struct Client;
  void route(Dir dir, const net::Address& client, std::span<const std::uint8_t> d);
  void arrive(Dir dir, const net::Address& client, std::span<const std::uint8_t> d);

  std::shared_ptr<net::Demux> demux_;
  mutable std::mutex mu_;
  std::mutex serverMu_;  // the demultiplexer is fed by one thread at a time, as the socket's
  Filter filter_;
  std::vector<std::pair<net::Address, std::weak_ptr<net::InboxPipe>>> clients_;
  std::vector<std::pair<net::Address, std::vector<std::uint8_t>>> sent_;
  std::optional<std::tuple<Dir, net::Address, std::vector<std::uint8_t>>> held_[2];
};

}  // namespace nettest
