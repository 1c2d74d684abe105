/*
 * Hands plaintext and close requests from other threads to a peer's I/O thread. write appends a
 * length-prefixed record to the front buffer and lists the peer in Mail; flush marks that list as
 * due and wakes the thread, and take then moves it out. The lists hold shared pointers, so a
 * listed peer stays alive.
 */
#include "net/peer.h"

#include <openssl/ssl.h>

namespace net {

void Mail::wake() {
  if (wake_) wake_();
}

void Mail::wrote(std::shared_ptr<Peer> p) {
  std::lock_guard lock(mu_);
  if (open_) written_.push_back(std::move(p));
}

void Mail::close(std::shared_ptr<Peer> p) {
  {
    std::lock_guard lock(mu_);
    if (!open_) return;
    closing_.push_back(std::move(p));
  }
  wake();
}

void Mail::flush() {
  {
    std::lock_guard lock(mu_);
    if (!open_ || written_.empty()) return;
    flush_ = true;
  }
  wake();
}

void Mail::take(std::vector<std::shared_ptr<Peer>>& closing, std::vector<std::shared_ptr<Peer>>& written) {
  std::lock_guard lock(mu_);
  closing.swap(closing_);
  // Without a flush the writers stay listed for a later take; peers to close are handed over every
  // time.
  if (!flush_) return;
  written.swap(written_);
  flush_ = false;
}

void Mail::shut() {
  std::lock_guard lock(mu_);
  open_ = false;
  written_.clear();
  closing_.clear();
}

Peer::Peer(Address remote, ClientHello hello, std::shared_ptr<Shared> shared, std::shared_ptr<Mail> mail, Sender& out)
    : hello_(hello), shared_(std::move(shared)), mail_(std::move(mail)), out_(out) {
  peer = remote;
}

Peer::~Peer() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void Peer::send(std::span<const std::uint8_t> datagram) { out_.sendTo(peer, datagram); }

base::Result<void> Peer::write(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  if (!established()) return base::fail("net: write before the handshake");
  if (data.size() > maxPayload()) return base::fail(ErrTooLarge);
  std::lock_guard lock(txMu_);
  if (closing_) return base::fail(ErrClosed);
  std::vector<std::uint8_t>& q = tx_[front_];
  if (q.size() + 2 + data.size() > kQueueBytes) return base::fail(ErrQueueFull);
  q.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  q.push_back(static_cast<std::uint8_t>(data.size()));
  q.insert(q.end(), data.begin(), data.end());
  // queued_ stays set until swapQueue, so ten writes between two swaps list the peer once. Mail's
  // lock is taken inside txMu_ here, so code holding Mail's lock must not take txMu_.
  if (!queued_) {
    queued_ = true;
    mail_->wrote(shared_from_this());
  }
  return {};
}

void Peer::close() {
  {
    std::lock_guard lock(txMu_);
    if (closing_) return;
    closing_ = true;
  }
  mail_->close(shared_from_this());
}

void Peer::welcomed() {
  shared_->admission.welcomed(seat_);
}

std::vector<std::uint8_t>& Peer::swapQueue() {
  std::lock_guard lock(txMu_);
  std::vector<std::uint8_t>& q = tx_[front_];
  // Writers now append to the other buffer, so the returned one is read without the lock. The
  // caller must empty it before the next call, which makes it the front again.
  front_ ^= 1;
  queued_ = false;
  return q;
}

}  // namespace net
