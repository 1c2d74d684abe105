// The server's side of one UDP socket: routing datagrams to connections and letting new
// peers in.
//
// Every datagram comes through deliver(), from the one thread that reads the socket.
// - From a known peer it goes to that connection's inbox, unless it is a ClientHello with a
//   new random: the peer restarted. Its hello goes through the cookie check like a new
//   peer's, and only a verified cookie replaces (closes) the old connection, so a forged
//   hello from a spoofed address cannot end anyone's session.
// - From an unknown peer only a ClientHello is looked at. Without a valid cookie it is
//   answered by a HelloVerifyRequest holding HMAC-SHA256(secret, address) and nothing is
//   kept; the answer is never longer than the hello, so a spoofed hello cannot be amplified.
//   With a valid cookie the peer becomes a connection, queued for accept().
// - Past the caps (handshakes in progress, connections in all) new peers get nothing.
//
// accept(), close() and the connections' own close() may run on any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <unordered_map>

#include "base/result.h"
#include "net/address.h"
#include "net/conn.h"
#include "net/dtls.h"

union bio_addr_st;

namespace net {

struct Limits {
  // Each handshake in progress holds an OpenSSL session (some 50 KB) and costs an ECDHE and
  // an ECDSA operation; 256 lets a full server's worth of players rejoin at once after a
  // network blip while bounding what a flood of verified hellos can hold.
  std::size_t maxHandshakes = 256;
  // About 64 KB of heap each when established (bench/net measures it); 4096 is far above
  // any city's player limit and still caps the table at about 260 MB.
  std::size_t maxConnections = 4096;
  // Bytes of datagrams queued per connection for its reader: six full 1200-byte datagrams,
  // a burst of reliable pieces with inputs; the reader drains it within microseconds.
  std::size_t inboxBytes = 8 * 1024;
};

inline const base::Error ErrListenerClosed{"net: listener closed"};

class Demux : public ConnOwner, public std::enable_shared_from_this<Demux> {
 public:
  static base::Result<std::shared_ptr<Demux>> make(Context ctx, Limits limits,
                                                   std::shared_ptr<InboxPipe::Sender> sender);
  ~Demux() override;

  void deliver(const Address& from, std::span<const std::uint8_t> datagram);

  // The next connection whose cookie verified, before its handshake; waits until one comes,
  // stop is requested (ErrListenerClosed) or the demultiplexer is closed.
  base::Result<std::shared_ptr<Conn>> accept(std::stop_token stop = {});

  // Stops accepting: accept() fails and new peers are ignored; connections stay.
  void close();
  // Closes every connection as well (the socket is going away).
  void closeAll();

  std::size_t connections() const;
  std::size_t handshakes() const;

 private:
  struct Route {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<InboxPipe> pipe;
  };
  struct ListenLink : Link {
    std::shared_ptr<InboxPipe::Sender> sender;
    void send(std::span<const std::uint8_t> d) override { sender->sendTo(peer, d); }
  };

  Demux(Context ctx, Limits limits, std::shared_ptr<InboxPipe::Sender> sender);
  base::Result<void> renewListener();
  void admit(const Address& from, std::span<const std::uint8_t> datagram, const ClientHello& hello,
             const std::shared_ptr<Conn>& old);
  void handshakeEnded(Conn& conn) override;
  void closed(Conn& conn) override;

  const Context ctx_;
  const Limits limits_;
  std::shared_ptr<InboxPipe::Sender> sender_;

  // Used by the delivering thread only.
  ListenLink link_;
  SSL* listenSsl_ = nullptr;
  ::bio_addr_st* listenPeer_ = nullptr;

  mutable std::mutex mu_;
  std::condition_variable_any acceptable_;
  std::unordered_map<Address, Route, AddressHash> routes_;
  std::deque<std::shared_ptr<Conn>> backlog_;
  std::size_t handshakes_ = 0;
  bool closed_ = false;
};

}  // namespace net
