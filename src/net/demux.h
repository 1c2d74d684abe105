// The work of one I/O thread: routing its datagrams to peers, letting new peers in, and the
// peers' timers and mail. Single-threaded: everything here runs on the thread that owns the
// demultiplexer (the fuzz target and tests drive one directly, without a socket).
//
// Every datagram comes through deliver():
// - From a known peer it goes to that peer, unless it is a ClientHello with a new random: the
//   peer restarted. Its hello goes through the cookie check like a new peer's, and only a
//   verified cookie replaces (closes) the old connection, so a forged hello from a spoofed
//   address cannot end anyone's session.
// - From an unknown peer only a ClientHello is looked at. Without a valid cookie it is
//   answered by a HelloVerifyRequest holding HMAC-SHA256(secret, address) and nothing is
//   kept; the answer is never longer than the hello, so a spoofed hello cannot be amplified.
//   With a valid cookie the peer's handshake starts.
// - Past the caps of the Admission (shared by all I/O threads) new peers get nothing; with
//   every connection taken, the oldest one not yet welcomed makes room for a verified hello.
// A handshake that has not ended handshakeTimeout after its verified hello is abandoned; an
// established peer silent for idleTimeout is closed. After a wave of closes the heap's free
// pages are given back to the system.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "net/address.h"
#include "net/dtls.h"
#include "net/peer.h"

union bio_addr_st;

namespace net {

class Demux {
 public:
  struct Options {
    unsigned thread = 0;         // the index the acceptor hears
    std::function<void()> wake;  // wakes the owning thread to take its mail; may be empty
    // Makes the session DTLSv1_listen runs on; Context::newSsl unless a test makes it fail.
    std::function<base::Result<SSL*>(const Context&, Link*)> listenSession;
  };

  static base::Result<std::unique_ptr<Demux>> make(Context ctx, std::shared_ptr<Shared> shared, Acceptor& acceptor,
                                                   Sender& out, Options opts);
  ~Demux();
  Demux(const Demux&) = delete;
  Demux& operator=(const Demux&) = delete;

  void deliver(const Address& from, std::span<const std::uint8_t> datagram, base::TimePoint now);
  // Resends handshake flights, abandons late handshakes and closes idle peers.
  void expire(base::TimePoint now);
  // When expire() next has work.
  base::TimePoint nextTimer() const;
  // Closes the peers that asked for it, and on a flush sends what every peer queued.
  void takeMail();
  // Tells the acceptor that a batch ended, when anything was reported since the last call.
  void endBatch();
  // Closes every peer with a closing alert; later mail is ignored.
  void closeAll();

  const std::shared_ptr<Mail>& mail() const { return mail_; }
  std::size_t peers() const { return routes_.size(); }

 private:
  struct ListenLink : Link {
    Sender* out = nullptr;
    void send(std::span<const std::uint8_t> d) override { out->sendTo(peer, d); }
  };

  Demux(Context ctx, std::shared_ptr<Shared> shared, Acceptor& acceptor, Sender& out, Options opts);
  bool renewListener(base::TimePoint now);
  void admit(const Address& from, std::span<const std::uint8_t> datagram, const ClientHello& hello, Peer* old,
             base::TimePoint now);
  void feed(Peer& p, std::span<const std::uint8_t> datagram, base::TimePoint now);
  void handshake(Peer& p, base::TimePoint now);
  void establish(Peer& p, base::TimePoint now);
  void readAll(Peer& p, base::TimePoint now);
  void sendQueued(Peer& p);
  void fail(Peer& p, const base::Error& err);
  // Ends p: its slots are given back, its route and session freed, its receiver told.
  void finish(Peer& p, bool alert);
  void unlistHandshake(Peer& p);
  void sweep(base::TimePoint now);

  const Context ctx_;
  const std::shared_ptr<Shared> shared_;
  Acceptor& acceptor_;
  Sender& out_;
  const Options opts_;
  const std::shared_ptr<Mail> mail_;

  ListenLink link_;
  SSL* listenSsl_ = nullptr;
  ::bio_addr_st* listenPeer_ = nullptr;

  std::unordered_map<Address, std::shared_ptr<Peer>, AddressHash> routes_;
  std::vector<Peer*> handshakes_;                            // the peers of routes_ in their handshake
  base::TimePoint handshakeTimer_ = base::TimePoint::max();  // the earliest of theirs
  base::TimePoint nextSweep_ = base::TimePoint::min();
  std::size_t closedSinceTrim_ = 0;                   // connections closed since the heap was trimmed
  base::TimePoint trimAt_ = base::TimePoint::max();  // when it is next, once enough have closed
  std::vector<std::uint8_t> rx_;                          // one application datagram, with a byte to spare
  std::vector<std::shared_ptr<Peer>> closing_, written_;  // the mail, taken
  bool reported_ = false;
};

}  // namespace net
