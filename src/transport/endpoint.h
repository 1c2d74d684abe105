// The reliability layer over datagrams: one Endpoint per peer.
//
// Promises, in each direction over one unordered, lossy datagram link:
//   - a reliable, ordered stream of byte messages of any length up to the reassembly bound:
//     each message is delivered exactly once, whole, in the order it was sent;
//   - unreliable typed messages riding in the same datagrams, handed up as they arrive.
// It knows no socket and nothing of the game: bytes in, bytes out, time given by the caller.
// An Endpoint is used by one thread at a time and takes no lock.
//
// Datagram (little-endian): u16 seq, u16 ack, u32 ack bits (bit i: ack - 1 - i received too),
// u8 count, then count messages of u8 type, u16 length, body. A reliable piece (type 1, or 4
// when more pieces of the same message follow) has a body of u16 id then the payload.
//
// Resending has no timer of its own: every Build carries, oldest first, the pieces never sent
// or last sent ResendAfter ago or more, up to the first that does not fit; then the
// unreliable messages that still fit. Reliable data always goes first.
//
// A peer that has received nothing sends ack 0 with no bits, which reads like "got your
// datagram 0". Acknowledgements therefore count only once the peer has shown it received
// something (an ack or a bit other than 0); a piece whose only carrier was datagram 0 is then
// acknowledged through its resend.
//
// Memory is bounded per peer: pieces waiting for a gap, the message being reassembled and our
// own unacknowledged pieces each have a ceiling; going over one makes Receive fail with
// ErrBadPacket from then on, so the owner drops the peer and nothing else is harmed.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace transport {

// Message types.
inline constexpr std::uint8_t TypeReliable = 1;  // a whole reliable message, or its last piece
inline constexpr std::uint8_t TypeInput = 2;     // client input
inline constexpr std::uint8_t TypeSnapshot = 3;  // server snapshot
inline constexpr std::uint8_t TypePart = 4;      // a piece of a reliable message that more pieces follow

// Sizes in bytes. MaxPacket keeps a datagram under common path MTUs once DTLS has wrapped it.
inline constexpr std::size_t MaxPacket = 1200;
inline constexpr std::size_t headerSize = 9;
inline constexpr std::size_t messageHeader = 3;
inline constexpr std::size_t maxPiece = MaxPacket - headerSize - messageHeader - 2;  // 1186

// A piece is sent again once its last sending is at least this old; about three round trips
// on a good link, so a resend is rarely wasted and a loss costs little.
inline constexpr base::Duration ResendAfter = std::chrono::milliseconds(100);

// How many of our latest datagram sequences remember the pieces they carried; an ack for an
// older datagram finds nothing, and the piece is acknowledged through a later resend.
inline constexpr std::uint16_t sentHistory = 256;

// Ceilings per peer. A client that never fills a gap could otherwise make us hold pieces up
// to 32768 ids ahead; one that never acknowledges would grow our outbox without end. The
// reliable messages a client sends are a few hundred bytes, and the largest a server sends
// (the welcome) stays well below the reassembly bound.
inline constexpr std::size_t maxEarlyPieces = 256;          // pieces waiting for a gap
inline constexpr std::size_t maxHeldBytes = 256 * 1024;     // waiting pieces + message in reassembly
inline constexpr std::size_t maxOutboxBytes = 1024 * 1024;  // our unacknowledged pieces, with bookkeeping

inline const base::Error ErrBadPacket{"transport: bad packet"};

using Bytes = std::span<const std::uint8_t>;

// One unreliable message. A received message's Data points into the received datagram.
struct Message {
  std::uint8_t Type = 0;
  Bytes Data;
};

// What one Receive yields. Both lists, and reliable messages that came whole in this
// datagram, point into the datagram and into the Endpoint: valid until the next Receive and
// while the datagram's bytes live.
struct Received {
  std::span<const Bytes> Reliable;
  std::span<const Message> Unreliable;
};

// True when the u16 difference a - b, read as signed, is above 0.
constexpr bool newer(std::uint16_t a, std::uint16_t b) {
  const std::uint16_t d = static_cast<std::uint16_t>(a - b);
  return d != 0 && d < 0x8000u;
}

class Endpoint {
 public:
  // now starts the silence clock: a peer that never speaks is as silent as one that stopped.
  explicit Endpoint(base::TimePoint now = {});

  // Cuts data into pieces and queues them; nothing is transmitted. Fails with ErrBadPacket,
  // queueing nothing, when the outbox would pass its ceiling: the peer has stopped
  // acknowledging, and from then on Receive fails too.
  base::Result<void> SendReliable(Bytes data);
  base::Result<void> SendReliable(std::string_view data) {
    return SendReliable(Bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }

  // The next datagram: acknowledgements, due reliable pieces, then the unreliable messages
  // that still fit. Always at least headerSize bytes, always a new sequence number. The bytes
  // live in the Endpoint until the next Build.
  Bytes Build(base::TimePoint now, std::span<const Message> unreliable = {});

  // Takes one datagram from the peer. ErrBadPacket for a malformed datagram or one that
  // passes a ceiling.
  base::Result<Received> Receive(base::TimePoint now, Bytes packet);

  // Some queued piece was never sent, or was last sent ResendAfter or more before now.
  bool Due(base::TimePoint now) const;

  base::TimePoint LastHeard() const { return lastHeard_; }
  // Only a hint to the cache: asks for the state Receive reads first.
  void Prefetch() const {
    __builtin_prefetch(&nextSeq_);
    __builtin_prefetch(&flying_);
    __builtin_prefetch(&lastHeard_);
    __builtin_prefetch(&parsedMsgs_);
  }

 private:
  struct Pending {
    std::uint16_t id = 0;
    bool part = false;
    bool sent = false;
    base::TimePoint lastSent{};
    std::vector<std::uint8_t> data;
  };
  struct Held {  // a piece waiting in early; the storage is kept for reuse when free
    std::uint16_t id = 0;
    bool used = false;
    bool part = false;
    std::vector<std::uint8_t> data;
  };
  struct Flight {  // the reliable ids one of our datagrams carried
    std::uint16_t seq = 0;
    std::vector<std::uint16_t> ids;
  };
  struct Piece {  // a reliable piece of the datagram being received
    std::uint16_t id;
    bool part;
    bool done;  // delivered in this Receive
    Bytes data;
  };

  static constexpr std::size_t pendingCost(std::size_t n) { return n + sizeof(Pending); }
  static constexpr std::size_t heldCost(std::size_t n) { return n + sizeof(Held); }

  void markReceived(std::uint16_t seq);
  void applyAcks(std::uint16_t ack, std::uint32_t bits);
  void ackFlight(std::uint16_t seq);
  void acked();
  void appendMessage(std::size_t& len, std::uint8_t type, std::uint16_t size, const std::uint16_t* id, Bytes body);

  bool fresh(std::uint16_t id) const;
  Held* findEarly(std::uint16_t id);
  bool hold(const Piece& p);
  bool deliver();
  bool take(bool part, Bytes data, bool inPacket);
  base::Result<Received> fail();

  // Field order follows the datagram's life: our sequence, what we heard, what we send.
  std::uint16_t nextSeq_ = 0;
  std::uint16_t remoteSeq_ = 0;
  std::uint32_t ackBits_ = 0;
  bool gotAny_ = false;
  // The peer's ack fields mean something only once the peer has received a datagram of
  // ours; before that it sends ack 0 with no bits, which must not acknowledge our datagram 0.
  bool peerHeard_ = false;
  std::uint16_t nextReliable_ = 0;
  std::vector<Pending> outbox_;
  std::size_t outboxBytes_ = 0;
  std::array<Flight, sentHistory> inFlight_;
  // Which ring slots of inFlight_ hold ids not yet acknowledged: every datagram names 33 of
  // our sequences, and most name nothing in flight, so they are ruled out here without
  // touching the ring.
  std::bitset<sentHistory> flying_;
  std::uint16_t expected_ = 0;
  std::vector<Held> early_;
  std::size_t earlyCount_ = 0;
  std::size_t heldBytes_ = 0;
  std::vector<std::uint8_t> partial_;
  bool inPartial_ = false;
  base::TimePoint lastHeard_{};
  bool broken_ = false;  // a ceiling was passed: the stream can never resume

  // Scratch storage kept between calls so that Build and Receive allocate nothing once warm.
  std::array<std::uint8_t, MaxPacket> packet_{};
  std::vector<std::uint16_t> ackedIds_;
  std::vector<Message> parsedMsgs_;
  std::vector<Message> unreliable_;
  std::vector<Piece> pieces_;
  std::vector<Bytes> reliable_;
  std::vector<std::uint8_t> arena_;  // messages put together in one Receive; never reallocated during it
};

}  // namespace transport
