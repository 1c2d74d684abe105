/*
 * Carries messages over datagrams that may be lost, doubled or reordered. SendReliable cuts a
 * message into pieces with consecutive ids and queues them; Build copies the due ones into a
 * datagram and notes their ids under its sequence number, and Receive finds those notes through
 * the peer's acknowledgements and drops the pieces. Incoming pieces are delivered strictly by id:
 * one ahead of a gap waits in early_, and a message in parts grows in partial_ until its last
 * piece. heldBytes_ counts both stores, and once broken_ is set SendReliable and Receive fail for
 * good.
 */
#include "transport/endpoint.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace transport {

namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

bool isReliable(std::uint8_t type) { return type == TypeReliable || type == TypePart; }

constexpr std::size_t maxMessages = 255;  // the count is one byte

}  // namespace

Endpoint::Endpoint(base::TimePoint now) : lastHeard_(now) {}

base::Result<void> Endpoint::SendReliable(Bytes data) {
  // Bookkeeping is charged to the outbox, so its ceiling also keeps the ids it holds unique.
  static_assert(maxOutboxBytes / sizeof(Pending) < 65536);
  if (broken_) return base::fail(ErrBadPacket);
  // 3000 bytes make (3000 + 1185) / 1186 = 3 pieces of 1186, 1186 and 628 bytes. An empty message
  // still takes one piece, so the loop below tests at its end.
  const std::size_t pieces = data.size() <= maxPiece ? 1 : (data.size() + maxPiece - 1) / maxPiece;
  // Equals the sum of pendingCost over the pieces, which acked gives back one by one, so
  // outboxBytes_ is 0 again once the outbox empties.
  const std::size_t cost = data.size() + pieces * pendingCost(0);
  if (outboxBytes_ + cost > maxOutboxBytes) {
    broken_ = true;
    return base::fail(ErrBadPacket);
  }
  outboxBytes_ += cost;
  std::size_t off = 0;
  do {
    const std::size_t n = std::min(maxPiece, data.size() - off);
    // With exactly maxPiece bytes left this is false, so a message never ends in an extra empty
    // piece.
    const bool part = data.size() - off > maxPiece;
    Pending& p = outbox_.emplace_back();
    p.id = nextReliable_++;
    p.part = part;
    p.data.assign(data.begin() + static_cast<std::ptrdiff_t>(off), data.begin() + static_cast<std::ptrdiff_t>(off + n));
    off += n;
  } while (off < data.size());
  return {};
}

// Writes one message at len and advances it. The caller has checked the room; size must already
// count the two id bytes when id is given.
void Endpoint::appendMessage(std::size_t& len, std::uint8_t type, std::uint16_t size, const std::uint16_t* id,
                             Bytes body) {
  std::uint8_t* p = packet_.data() + len;
  p[0] = type;
  put16(p + 1, size);
  p += messageHeader;
  if (id) {
    put16(p, *id);
    p += 2;
  }
  // An empty body may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!body.empty()) std::memcpy(p, body.data(), body.size());
  len += messageHeader + size;
}

Bytes Endpoint::Build(base::TimePoint now, std::span<const Message> unreliable) {
  const std::uint16_t seq = nextSeq_++;
  std::uint8_t* h = packet_.data();
  put16(h, seq);
  put16(h + 2, remoteSeq_);
  put32(h + 4, ackBits_);
  std::size_t len = headerSize, m = 0;

  // This ring slot last held sequence seq - 256, which now leaves the in-flight table.
  Flight& f = inFlight_[seq % sentHistory];
  f.seq = seq;
  f.ids.clear();
  for (Pending& p : outbox_) {
    if (p.sent && now - p.lastSent < ResendAfter) continue;
    // Stopping, not skipping, keeps a later piece from overtaking an older due one. A full piece
    // needs 9 + 3 + 2 + 1186 = 1200 bytes, so the first due piece fits.
    if (len + messageHeader + 2 + p.data.size() > MaxPacket || m == maxMessages) break;
    appendMessage(len, p.part ? TypePart : TypeReliable, static_cast<std::uint16_t>(p.data.size() + 2), &p.id, p.data);
    p.sent = true;
    p.lastSent = now;
    f.ids.push_back(p.id);
    ++m;
  }
  // Set only now that the ids are known; a datagram without reliable pieces leaves its slot clear,
  // and its acknowledgement is then ignored.
  flying_[seq % sentHistory] = !f.ids.empty();
  for (const Message& u : unreliable) {
    if (len + messageHeader + u.Data.size() > MaxPacket || m == maxMessages) break;
    appendMessage(len, u.Type, static_cast<std::uint16_t>(u.Data.size()), nullptr, u.Data);
    ++m;
  }
  h[8] = static_cast<std::uint8_t>(m);
  return Bytes(packet_.data(), len);
}

bool Endpoint::Due(base::TimePoint now) const {
  return std::any_of(outbox_.begin(), outbox_.end(),
                     [&](const Pending& p) { return !p.sent || now - p.lastSent >= ResendAfter; });
}

// Records seq in the window sent back to the peer: remoteSeq_ is the newest sequence, and bit i of
// ackBits_ stands for remoteSeq_ - 1 - i.
void Endpoint::markReceived(std::uint16_t seq) {
  if (!gotAny_) {
    gotAny_ = true;
    remoteSeq_ = seq;
    ackBits_ = 0;
    return;
  }
  const std::uint16_t d = static_cast<std::uint16_t>(seq - remoteSeq_);
  if (d == 0) return;
  // A u16 difference below half the range means newer, also across the wrap: from 65535 to 1, d is
  // 2.
  if (d < 0x8000u) {
    if (d > 32) {
      ackBits_ = 0;
    } else {
      // From 10 to 13, d is 3: the old bits move up by 3 and bit 2 now stands for 10. Shifting a
      // 32-bit value by 32 is undefined, hence the separate case.
      const std::uint32_t shifted = d == 32 ? 0u : ackBits_ << d;
      ackBits_ = shifted | (std::uint32_t{1} << (d - 1));
    }
    remoteSeq_ = seq;
    return;
  }
  const std::uint16_t o = static_cast<std::uint16_t>(remoteSeq_ - seq);
  // A late datagram fills its bit; one more than 32 behind has no bit left and goes unrecorded.
  if (o <= 32) ackBits_ |= std::uint32_t{1} << (o - 1);
}

void Endpoint::ackFlight(std::uint16_t seq) {
  if (!flying_[seq % sentHistory]) return;
  Flight& f = inFlight_[seq % sentHistory];
  // Sequences 256 apart share a slot, such as 44 and 300, so a stale acknowledgement must not
  // release the ids of the newer datagram.
  if (f.seq != seq) return;
  ackedIds_.insert(ackedIds_.end(), f.ids.begin(), f.ids.end());
  flying_[seq % sentHistory] = false;
  f.ids.clear();
}

void Endpoint::applyAcks(std::uint16_t ack, std::uint32_t bits) {
  ackedIds_.clear();
  if (flying_.none()) return;  // nothing of ours awaits an acknowledgement
  ackFlight(ack);
  // Visits the set bits from the lowest up, clearing one each time: ack 20 with bits 5 looks up 19
  // and 17.
  for (std::uint32_t rest = bits; rest != 0; rest &= rest - 1) {
    const auto i = static_cast<std::uint32_t>(std::countr_zero(rest));
    ackFlight(static_cast<std::uint16_t>(ack - 1u - i));
  }
  acked();
}

// One pass over the outbox for everything this datagram acknowledged.
void Endpoint::acked() {
  if (ackedIds_.empty()) return;
  std::sort(ackedIds_.begin(), ackedIds_.end());
  // A resent piece can appear twice in ackedIds_, yet its cost is returned once, because the pass
  // visits outbox entries and not ids.
  std::erase_if(outbox_, [&](const Pending& p) {
    if (!std::binary_search(ackedIds_.begin(), ackedIds_.end(), p.id)) return false;
    outboxBytes_ -= pendingCost(p.data.size());
    return true;
  });
}

bool Endpoint::fresh(std::uint16_t id) const {
  return std::any_of(pieces_.begin(), pieces_.end(), [&](const Piece& p) { return p.id == id; });
}

Endpoint::Held* Endpoint::findEarly(std::uint16_t id) {
  if (earlyCount_ == 0) return nullptr;
  for (Held& h : early_) {
    if (h.used && h.id == id) return &h;
  }
  return nullptr;
}

// Keeps a private copy of a piece that must wait for a gap; false when a ceiling is passed.
bool Endpoint::hold(const Piece& p) {
  if (earlyCount_ >= maxEarlyPieces || heldBytes_ + heldCost(p.data.size()) > maxHeldBytes) return false;
  // A freed slot is taken first to reuse its storage, so the order of early_ says nothing about
  // ids.
  auto it = std::find_if(early_.begin(), early_.end(), [](const Held& h) { return !h.used; });
  Held& h = it != early_.end() ? *it : early_.emplace_back();
  h.id = p.id;
  h.used = true;
  h.part = p.part;
  h.data.assign(p.data.begin(), p.data.end());
  heldBytes_ += heldCost(p.data.size());
  ++earlyCount_;
  return true;
}

// Hands on the piece `expected`: into the message being reassembled, or as a whole message.
// A whole single-piece message from this datagram is handed up in place, without a copy.
bool Endpoint::take(bool part, Bytes data, bool inPacket) {
  if (part) {
    if (heldBytes_ + data.size() > maxHeldBytes) return false;
    partial_.insert(partial_.end(), data.begin(), data.end());
    heldBytes_ += data.size();
    inPartial_ = true;
    return true;
  }
  if (inPacket && !inPartial_) {
    reliable_.push_back(data);
    return true;
  }
  assert(arena_.size() + partial_.size() + data.size() <= arena_.capacity());  // earlier messages stay put
  const std::size_t off = arena_.size();
  // The message is joined in arena_ because partial_ is cleared below and a waiting slot can be
  // reused, while the caller still reads the result.
  arena_.insert(arena_.end(), partial_.begin(), partial_.end());
  arena_.insert(arena_.end(), data.begin(), data.end());
  reliable_.emplace_back(arena_.data() + off, arena_.size() - off);
  heldBytes_ -= partial_.size();
  partial_.clear();
  inPartial_ = false;
  return true;
}

// Delivers in id order from the waiting pieces and this datagram's pieces, then keeps the
// rest of this datagram's pieces waiting.
bool Endpoint::deliver() {
  // With 5 expected, 6 waiting and a datagram holding 7 and 5, this hands on 5, 6 and 7 and ends
  // with 8 expected.
  for (;;) {
    if (Held* h = findEarly(expected_)) {
      // The waiting cost comes off before take adds the bytes to partial_, or the piece would
      // count twice against the ceiling.
      heldBytes_ -= heldCost(h->data.size());
      h->used = false;
      --earlyCount_;
      if (!take(h->part, h->data, false)) return false;
      h->data.clear();
    } else {
      auto it =
          std::find_if(pieces_.begin(), pieces_.end(), [&](const Piece& p) { return !p.done && p.id == expected_; });
      if (it == pieces_.end()) break;
      if (!take(it->part, it->data, true)) return false;
      it->done = true;
    }
    ++expected_;
  }
  for (const Piece& p : pieces_) {
    if (!p.done && !hold(p)) return false;
  }
  return true;
}

// For passed ceilings only; a malformed datagram fails without setting broken_, so the endpoint
// stays usable.
base::Result<Received> Endpoint::fail() {
  broken_ = true;
  return base::fail(ErrBadPacket);
}

base::Result<Received> Endpoint::Receive(base::TimePoint now, Bytes packet) {
  if (broken_) return base::fail(ErrBadPacket);
  if (packet.size() < headerSize) return base::fail(ErrBadPacket);
  const std::uint8_t* b = packet.data();
  const std::uint16_t seq = get16(b), ack = get16(b + 2);
  const std::uint32_t bits = get32(b + 4);
  const std::size_t count = b[8];

  // Split every message off before touching any state.
  parsedMsgs_.clear();
  std::size_t pos = headerSize;
  for (std::size_t i = 0; i < count; ++i) {
    // pos never passes the packet's end, so these subtractions cannot wrap below zero.
    if (packet.size() - pos < messageHeader) return base::fail(ErrBadPacket);
    const std::size_t len = get16(b + pos + 1);
    if (packet.size() - pos - messageHeader < len) return base::fail(ErrBadPacket);
    parsedMsgs_.push_back({b[pos], Bytes(b + pos + messageHeader, len)});
    pos += messageHeader + len;
  }

  lastHeard_ = now;
  markReceived(seq);
  if (ack != 0 || bits != 0) peerHeard_ = true;
  if (peerHeard_) applyAcks(ack, bits);

  unreliable_.clear();
  pieces_.clear();
  reliable_.clear();
  arena_.clear();
  // Whatever is put together here comes from held bytes or from this datagram, so with this
  // room the arena never moves and the messages can point into it at once.
  arena_.reserve(heldBytes_ + packet.size());
  for (const Message& m : parsedMsgs_) {
    if (!isReliable(m.Type)) {
      unreliable_.push_back(m);
      continue;
    }
    if (m.Data.size() < 2) {
      // The pieces before it stay, as if stored one by one.
      for (const Piece& p : pieces_) {
        if (!hold(p)) return fail();
      }
      return base::fail(ErrBadPacket);
    }
    const std::uint16_t id = get16(m.Data.data());
    // With 65534 expected, id 1 is 3 ahead and kept, while 65533 differs by 65535 and is dropped
    // as already delivered.
    const bool ahead = static_cast<std::uint16_t>(id - expected_) < 0x8000u;
    if (ahead && !findEarly(id) && !fresh(id)) pieces_.push_back({id, m.Type == TypePart, false, m.Data.subspan(2)});
  }
  if (!deliver()) return fail();
  return Received{reliable_, unreliable_};
}

}  // namespace transport
