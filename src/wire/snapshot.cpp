/*
 * Turns a snapshot into a bounded byte body and back again. EncodeSnapshot writes the header, then
 * runs writeRecord per entity against the base table, and marks in its output table what went out,
 * which is the form a later call takes as its base. SnapshotReader::Read goes the opposite way
 * through the same field lists, rebuilding deltas from a table it kept under the Baseline tick.
 * Both sides must hold equal tables for that tick, since a delta carries differences and not the
 * values themselves.
 */
#include "wire/snapshot.h"

#include <bit>
#include <cstring>

namespace wire {

namespace {

template <class T>
void putLE(std::uint8_t* p, T v) {
  using U = std::make_unsigned_t<T>;
  // Shifting is done on the unsigned type, so a negative value goes out as its two's complement
  // bytes: an int32 of -2 becomes FE FF FF FF.
  const U u = static_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
}
template <class T>
T getLE(const std::uint8_t* p) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  // The byte is widened to U before the shift; left as a promoted int, a 64-bit value would be
  // shifted past the int's width and a 32-bit one into its sign bit.
  for (std::size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>(u | static_cast<U>(p[i]) << (8 * i));
  return static_cast<T>(u);
}

// Sequential writer and reader over a fixed-size region with the same method set, so one
// field list (headerFields) serves both directions and the layout is written once.
struct Writer {
  std::uint8_t* p;
  template <class T>
  void num(const T& v) {
    putLE(p, v);
    p += sizeof(T);
  }
  void f64(const double& v) { num(std::bit_cast<std::uint64_t>(v)); }
  void f32(const float& v) { num(std::bit_cast<std::uint32_t>(v)); }
  template <class... B>
  void flags(const B&... b) {
    // The first argument lands in bit 0, so flags(true, false, true) writes 5. The argument order
    // is therefore part of the layout.
    unsigned bits = 0, i = 0;
    ((bits |= unsigned{b} << i++), ...);
    num(static_cast<std::uint8_t>(bits));
  }
};

struct Reader {
  const std::uint8_t* p;
  template <class T>
  void num(T& v) {
    v = getLE<T>(p);
    p += sizeof(T);
  }
  void f64(double& v) {
    std::uint64_t u;
    num(u);
    v = std::bit_cast<double>(u);
  }
  void f32(float& v) {
    std::uint32_t u;
    num(u);
    v = std::bit_cast<float>(u);
  }
  template <class... B>
  void flags(B&... b) {
    std::uint8_t bits;
    num(bits);
    unsigned i = 0;
    ((b = (bits >> i++ & 1u) != 0), ...);
  }
};

// The 75 bytes of the header before the record count.
template <class IO, class S>
void headerFields(IO& io, S& s) {
  // With a const Snapshot, auto& deduces a const reference, which lets the Writer pass; the Reader
  // gets a mutable SnapshotView. Reordering the calls below changes the layout for both directions
  // at once.
  auto& o = s.Own;
  io.num(s.Tick);
  io.num(s.Baseline);
  io.num(s.AckInput);
  io.f64(o.X);
  io.f64(o.Y);
  io.f64(o.H);
  io.f32(o.VX);
  io.f32(o.VY);
  io.f32(o.Durability);
  io.num(o.ID);
  io.num(o.Model);
  io.num(o.Health);
  io.num(o.Cash);
  io.num(o.Robbing);
  io.f32(o.Air);
  io.num(o.Wanted);
  io.flags(o.Raised, o.OnFoot, o.Robbed, o.Upper, o.Passenger);
  for (auto& slot : o.Slots) {
    io.num(slot.Weapon);
    io.num(slot.Ammo);
  }
  io.num(o.Sel);
  io.num(o.Shots);
  io.num(o.Shot);
}

// Offset 75, the last header byte. headerFields stops just before it because the encoder knows the
// count only after its loop.
constexpr std::size_t countAt = headerSize - 1;

// The 19 bytes of a full record after slot and mask.
template <class IO, class E>
void fullFields(IO& io, E& e) {
  io.num(e.ID);
  io.num(e.Kind);
  io.num(e.Model);
  io.num(e.Flags);
  io.num(e.Durability);
  io.num(e.Sides);
  io.num(e.X);
  io.num(e.Y);
  io.num(e.H);
}

// 32-bit differences and sums wrap; signed overflow is never taken.
std::int32_t diff(std::int32_t a, std::int32_t b) {
  // Wrapping is undone by add: diff(-2147483648, 2147483647) is 1, and add(2147483647, 1) gives
  // -2147483648 back.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int32_t add(std::int32_t a, std::int32_t d) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(d));
}
bool small(std::int32_t d) { return d >= -128 && d <= 127; }

// Length including slot and mask bytes: maskPos with maskStatus gives 2 + 2 + 4 = 8. A mask of 0
// gives 2, an entity equal to its baseline.
std::size_t deltaSize(std::uint8_t mask) {
  return 2 + ((mask & maskPos) ? 2 : 0) + ((mask & maskHead) ? 1 : 0) + ((mask & maskStatus) ? 4 : 0);
}

}  // namespace

namespace {

// Writes one record at rec (room for fullSize bytes) and returns its length. The delta parts
// are written unconditionally and kept or overwritten by the mask, without a branch per part.
inline std::size_t writeRecord(std::uint8_t* rec, const Slotted& se, const Table* base) {
  const Entity* be = base ? base->Get(se.Slot) : nullptr;
  rec[0] = se.Slot;
  // A delta carries no ID, Kind or Model, so a slot that has passed to another entity must be sent
  // in full, or the reader would keep the old identity.
  if (be && be->ID == se.ID && be->Kind == se.Kind && be->Model == se.Model) {
    const std::int32_t dx = diff(se.X, be->X), dy = diff(se.Y, be->Y);
    if (small(dx) && small(dy)) {
      const bool pos = dx != 0 || dy != 0;
      const bool head = se.H != be->H;
      const bool status = se.Flags != be->Flags || se.Durability != be->Durability || se.Sides != be->Sides;
      // p advances only past parts that are kept. With only the heading changed, dx and dy go to
      // rec[2] and rec[3], p stays, H overwrites rec[2], and the length is 3. The furthest byte
      // touched is rec[8], well inside fullSize.
      std::uint8_t* p = rec + 2;
      p[0] = static_cast<std::uint8_t>(dx);
      p[1] = static_cast<std::uint8_t>(dy);
      p += pos ? 2 : 0;
      p[0] = se.H;
      p += head ? 1 : 0;
      p[0] = se.Flags;
      p[1] = se.Durability;
      putLE(p + 2, se.Sides);
      p += status ? 4 : 0;
      rec[1] = static_cast<std::uint8_t>((pos ? maskPos : 0) | (head ? maskHead : 0) | (status ? maskStatus : 0));
      return static_cast<std::size_t>(p - rec);
    }
  }
  rec[1] = maskFull;
  Writer w{rec + 2};
  fullFields(w, se);
  return fullSize;
}

}  // namespace

void appendRecord(std::vector<std::uint8_t>& b, const Slotted& se, const Table* base) {
  // writeRecord may touch bytes beyond the length it returns, so it works on a local array and
  // only the first n bytes are appended.
  std::uint8_t rec[fullSize];
  const std::size_t n = writeRecord(rec, se, base);
  b.insert(b.end(), rec, rec + n);
}

std::span<const std::uint8_t> EncodeSnapshot(std::vector<std::uint8_t>& buf, const Snapshot& s, const Table* base,
                                             Table& out) {
  // Room for the largest body plus one record that may be taken back; written in place.
  buf.resize(MaxPayload + fullSize);
  std::uint8_t* const b = buf.data();
  Writer w{b};
  headerFields(w, s);
  // Baseline sits at offset 4, right after the four bytes of Tick. Zero tells the reader to look
  // up no table.
  if (!base) Writer{b + 4}.num(std::uint32_t{0});  // no baseline
  out.Reset();
  std::size_t len = headerSize;
  std::uint8_t count = 0;
  for (const Slotted& se : s.Entities) {
    // The first entry for a slot wins. Read rejects a repeated or out-of-range slot, so one such
    // record would cost the whole body. Distinct slots also keep count at 64 or less, within its
    // byte.
    if (se.Slot >= MaxSlots || out.Has[se.Slot]) continue;
    const std::size_t n = writeRecord(b + len, se, base);
    // With full records only, (1188 - 76) / 21 lets 52 through. Stopping here, not trying smaller
    // later records, makes the order of Entities their priority.
    if (len + n > MaxPayload) break;  // this entry and the rest wait
    len += n;
    out.Set(se.Slot, se);
    ++count;
  }
  b[countAt] = count;
  buf.resize(len);
  return buf;
}

const Table* SnapshotReader::Find(std::uint32_t tick) const {
  // Ticks 32 apart share an entry: once tick 37 is read, entry 5 no longer holds tick 5, and the
  // tick comparison makes Find(5) return null.
  const Kept& k = kept_[tick % historySize];
  return k.valid && k.tick == tick ? &k.table : nullptr;
}

base::Result<void> SnapshotReader::Read(std::span<const std::uint8_t> b, SnapshotView& out) {
  if (b.size() < headerSize) return base::fail(ErrShort);
  Reader r{b.data()};
  headerFields(r, out);
  const std::size_t count = b[countAt];
  // A baseline that is no longer kept is not an error yet; full records still decode, and only a
  // delta record fails for it.
  const Table* base = out.Baseline != 0 ? Find(out.Baseline) : nullptr;
  // Records are gathered in scratch_ because base may point at the very entry this tick will
  // replace, as with Baseline 5 and Tick 37.
  scratch_.Reset();
  out.Entities.clear();
  std::size_t pos = headerSize;
  for (std::size_t i = 0; i < count; ++i) {
    // pos never exceeds b.size(), since each advance follows a length check, so the unsigned
    // subtraction cannot wrap.
    if (b.size() - pos < 2) return base::fail(ErrShort);
    const std::uint8_t slot = b[pos], mask = b[pos + 1];
    if (slot >= MaxSlots || scratch_.Has[slot]) return base::fail(ErrBadRecord);
    Slotted se;
    se.Slot = slot;
    if (mask == maskFull) {
      if (b.size() - pos < fullSize) return base::fail(ErrShort);
      Reader fr{b.data() + pos + 2};
      fullFields(fr, se);
      pos += fullSize;
    } else {
      // Bit 0 is outside the allowed set, so a mask such as 3, full combined with position, is
      // refused here.
      if (mask & ~(maskPos | maskHead | maskStatus)) return base::fail(ErrBadRecord);
      if (b.size() - pos < deltaSize(mask)) return base::fail(ErrShort);
      const Entity* be = base ? base->Get(slot) : nullptr;
      if (!be) return base::fail(ErrNoBaseline);
      // Copies the Entity part alone, leaving se.Slot as read; the mask then replaces just the
      // parts that were sent.
      static_cast<Entity&>(se) = *be;
      Reader dr{b.data() + pos + 2};
      if (mask & maskPos) {
        // Signed bytes matter: 0xFF must come back as -1, not 255, before it is added.
        std::int8_t dx, dy;
        dr.num(dx);
        dr.num(dy);
        se.X = add(se.X, dx);
        se.Y = add(se.Y, dy);
      }
      if (mask & maskHead) dr.num(se.H);
      if (mask & maskStatus) {
        dr.num(se.Flags);
        dr.num(se.Durability);
        dr.num(se.Sides);
      }
      pos += deltaSize(mask);
    }
    scratch_.Set(slot, se);
    out.Entities.push_back(se);
  }
  // Reached only when the whole body decoded, so a failed read leaves the kept tables as they
  // were.
  Kept& k = kept_[out.Tick % historySize];
  k.tick = out.Tick;
  k.valid = true;
  k.table = scratch_;
  return {};
}

}  // namespace wire
