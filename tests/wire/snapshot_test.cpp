// Snapshot bodies: the header layout, full and delta records, the size cut, and the client's
// reader rebuilding what the encoder sent.
#include "wire/snapshot.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/rand.h"

namespace {

using Buf = std::vector<std::uint8_t>;
using wire::Entity;
using wire::Slotted;

// Assigning through Entity& fills only the inherited part of s, so Slot has to be set separately.
Slotted slotted(std::uint8_t slot, Entity e) {
  Slotted s;
  static_cast<Entity&>(s) = e;
  s.Slot = slot;
  return s;
}

const Entity car{.ID = 0xA1B2C3D4,
                 .Kind = wire::KindCar,
                 .Model = 0x23,
                 .Flags = 0x11,
                 .Durability = 200,
                 .Sides = 0x1F80,
                 .X = -1000,
                 .Y = 64000,
                 .H = 7};

// Neighbouring fields get different values, so swapped fields or a wrong offset show up. Cash is
// above the signed 32-bit range and one slot holds the 16-bit maximum, to catch a narrower or
// signed encoding.
wire::Own someOwn() {
  wire::Own o;
  o.X = 12.5;
  o.Y = -3.25;
  o.H = 1.0;
  o.VX = 2.5f;
  o.VY = -1.5f;
  o.Durability = 900;
  o.ID = 0x01020304;
  o.Model = 0x31;
  o.Health = 255;
  o.Cash = 4000000000u;
  o.Robbing = 9;
  o.Air = 0.25f;
  o.Wanted = 3;
  o.OnFoot = true;
  o.Upper = true;
  o.Passenger = true;
  o.Sel = 2;
  o.Slots = {wire::OwnSlot{5, 0x1234}, wire::OwnSlot{6, 65535}};
  o.Shots = 250;
  o.Shot = 0xBEEF;
  return o;
}

// The snapshot only views ents: the caller's array must outlive its use.
wire::Snapshot snap(std::uint32_t tick, std::uint32_t baseline, std::span<const Slotted> ents) {
  wire::Snapshot s;
  s.Tick = tick;
  s.Baseline = baseline;
  s.Entities = ents;
  return s;
}

template <class T>
T at(const Buf& b, std::size_t off) {
  T v;
  // Copying also avoids misaligned reads, since fields sit at odd offsets such as 59 and 69.
  // Nothing checks the range: off + sizeof(T) must stay within b.
  std::memcpy(&v, b.data() + off, sizeof v);  // the test host is little-endian, as the wire
  return v;
}

TEST(Snapshot, HeaderLayout) {
  wire::Snapshot s{.Tick = 0x11223344, .Baseline = 9, .AckInput = 0xCAFEF00D, .Own = someOwn(), .Entities = {}};
  Buf buf;
  // base is empty but its address is passed, and that is enough for the baseline of 9 to be
  // written.
  wire::Table base, out;
  const auto body = wire::EncodeSnapshot(buf, s, &base, out);
  // A copy, because buf is encoded into again at the end of the test.
  const Buf b(body.begin(), body.end());
  ASSERT_EQ(b.size(), wire::headerSize);
  EXPECT_EQ(at<std::uint32_t>(b, 0), 0x11223344u);
  EXPECT_EQ(at<std::uint32_t>(b, 4), 9u);
  EXPECT_EQ(at<std::uint32_t>(b, 8), 0xCAFEF00Du);
  EXPECT_EQ(at<double>(b, 12), 12.5);
  EXPECT_EQ(at<double>(b, 20), -3.25);
  EXPECT_EQ(at<double>(b, 28), 1.0);
  EXPECT_EQ(at<float>(b, 36), 2.5f);
  EXPECT_EQ(at<float>(b, 40), -1.5f);
  EXPECT_EQ(at<float>(b, 44), 900.0f);
  EXPECT_EQ(at<std::uint32_t>(b, 48), 0x01020304u);
  EXPECT_EQ(b[52], 0x31);
  EXPECT_EQ(b[53], 255);
  EXPECT_EQ(at<std::uint32_t>(b, 54), 4000000000u);
  EXPECT_EQ(b[58], 9);
  EXPECT_EQ(at<float>(b, 59), 0.25f);
  EXPECT_EQ(b[63], 3);
  // The three flags that someOwn sets: OnFoot, Upper and Passenger.
  EXPECT_EQ(b[64], 0x02 | 0x08 | 0x10);
  EXPECT_EQ(b[65], 5);
  EXPECT_EQ(at<std::uint16_t>(b, 66), 0x1234);
  EXPECT_EQ(b[68], 6);
  EXPECT_EQ(at<std::uint16_t>(b, 69), 65535);
  EXPECT_EQ(b[71], 2);
  EXPECT_EQ(b[72], 250);
  EXPECT_EQ(at<std::uint16_t>(b, 73), 0xBEEF);
  // The record count is the header's last byte, so the first record starts at 76 with its slot,
  // followed by its mask at 77. Later tests patch bytes at these offsets.
  EXPECT_EQ(b[75], 0);

  // Without a base the baseline is 0 whatever the snapshot says.
  wire::EncodeSnapshot(buf, s, nullptr, out);
  EXPECT_EQ(at<std::uint32_t>(buf, 4), 0u);
}

TEST(Snapshot, FullRecordLayout) {
  Buf b;
  wire::appendRecord(b, slotted(5, car), nullptr);
  // Slot, mask 1 for a full record, ID, kind, model, flags, durability, sides, X, Y and heading:
  // 21 bytes, low byte first. X = -1000 becomes 18 FC FF FF.
  EXPECT_EQ(b, (Buf{5,    1,    0xD4, 0xC3, 0xB2, 0xA1, 1,    0x23, 0x11, 200, 0x80,
                    0x1F, 0x18, 0xFC, 0xFF, 0xFF, 0x00, 0xFA, 0x00, 0x00, 7}));
}

TEST(Snapshot, DeltaOrFull) {
  auto with = [](auto change) {
    Entity e = car;
    change(e);
    return e;
  };
  const Entity carAtMax = with([](Entity& e) { e.X = INT32_MAX; });
  struct Case {
    const char* name;
    Entity base;
    bool hasBase;
    Entity now;
    Buf want;  // empty: a full record
  };
  // Mask bit 2 adds a signed byte each for X and Y, 4 the heading, and 8 flags, durability and
  // sides together, even if only one of them changed. A move outside -128..127 on either axis, or
  // another ID, kind or model, forces a full record. Across the wrap, INT32_MAX to INT32_MIN is a
  // step of 1 modulo 2^32.
  const Case cases[] = {
      {"no base", car, false, car, {}},
      {"nothing changed", car, true, car, {3, 0}},
      {"moved 127", car, true, with([](Entity& e) { e.X += 127; }), {3, 2, 127, 0}},
      {"moved -128", car, true, with([](Entity& e) { e.Y -= 128; }), {3, 2, 0, 0x80}},
      {"moved 128", car, true, with([](Entity& e) { e.X += 128; }), {}},
      {"moved -129", car, true, with([](Entity& e) { e.Y -= 129; }), {}},
      {"other model, same ID", car, true, with([](Entity& e) { e.Model = 0x24; }), {}},
      {"other kind", car, true, with([](Entity& e) { e.Kind = wire::KindPerson; }), {}},
      {"other ID", car, true, with([](Entity& e) { e.ID += 1; }), {}},
      {"heading", car, true, with([](Entity& e) { e.H = 200; }), {3, 4, 200}},
      {"sides", car, true, with([](Entity& e) { e.Sides = 0x0102; }), {3, 8, 0x11, 200, 0x02, 0x01}},
      {"flags", car, true, with([](Entity& e) { e.Flags = 0; }), {3, 8, 0, 200, 0x80, 0x1F}},
      {"everything",
       car,
       true,
       with([](Entity& e) {
         e.X -= 1;
         e.Y += 2;
         e.H = 8;
         e.Durability = 1;
       }),
       {3, 14, 0xFF, 2, 8, 0x11, 1, 0x80, 0x1F}},
      {"across the 32-bit wrap", carAtMax, true, with([](Entity& e) { e.X = INT32_MIN; }), {3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Table base;
    // Without a base entry the table is still passed, but slot 3 is empty, which must also lead to
    // a full record.
    if (c.hasBase) base.Set(3, c.base);
    Buf b;
    wire::appendRecord(b, slotted(3, c.now), &base);
    if (c.want.empty()) {
      ASSERT_EQ(b.size(), wire::fullSize);
      EXPECT_EQ(b[1], wire::maskFull);
    } else {
      EXPECT_EQ(b, c.want);
    }
    // The reader rebuilds the entity from the same base.
    wire::SnapshotReader reader;
    wire::Table out;
    Buf baseBody;
    const Slotted baseEnt = slotted(3, c.base);
    // Tick 1 goes out in full so that the reader holds the baseline which tick 2 names.
    wire::EncodeSnapshot(baseBody, snap(1, 0, {&baseEnt, 1}), nullptr, out);
    wire::SnapshotView view;
    ASSERT_TRUE(reader.Read(baseBody, view));
    Buf body;
    const Slotted now = slotted(3, c.now);
    wire::EncodeSnapshot(body, snap(2, 1, {&now, 1}), &base, out);
    ASSERT_TRUE(reader.Read(body, view));
    ASSERT_EQ(view.Entities.size(), 1u);
    EXPECT_EQ(view.Entities[0], now);
  }
}

TEST(Snapshot, CutsAtTheSizeLimit) {
  std::vector<Slotted> ents;
  for (std::uint8_t i = 0; i < 64; ++i) {
    ents.push_back(slotted(i, Entity{.ID = 100u + i, .Kind = wire::KindPerson, .X = i, .Y = -i}));
  }
  Buf buf;
  wire::Table out;
  const auto body = wire::EncodeSnapshot(buf, snap(5, 0, ents), nullptr, out);
  // 76 header bytes and 52 records of 21 make 1168; a 53rd would make 1189.
  EXPECT_EQ(body.size(), 1168u);
  EXPECT_EQ(body[75], 52);
  // out may mark only the entities that were really sent, because it serves as the base of later
  // deltas. A mark for a dropped one would produce a delta the client cannot resolve.
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(out.Get(i) != nullptr, i < 52) << i;

  // Against a base that holds them all, everything fits as 2-byte deltas.
  const wire::Table base = [&] {
    wire::Table t;
    for (const auto& e : ents) t.Set(e.Slot, e);
    return t;
  }();
  const auto small = wire::EncodeSnapshot(buf, snap(6, 5, ents), &base, out);
  EXPECT_EQ(small.size(), wire::headerSize + 64 * 2);
  EXPECT_EQ(small[75], 64);
}

TEST(Snapshot, SkipsBadAndRepeatedSlots) {
  // Slots 64 and 200 are out of range and the second 2 is a repeat, so only 2 and 0 are written,
  // and the count covers just those two.
  const std::vector<Slotted> ents = {slotted(64, car), slotted(2, car), slotted(2, car), slotted(200, car),
                                     slotted(0, car)};
  Buf buf;
  wire::Table out;
  out.Set(9, car);  // stale marks are cleared
  const auto body = wire::EncodeSnapshot(buf, snap(1, 0, ents), nullptr, out);
  EXPECT_EQ(body[75], 2);
  EXPECT_EQ(body.size(), wire::headerSize + 2 * wire::fullSize);
  EXPECT_TRUE(out.Get(0) && out.Get(2));
  EXPECT_FALSE(out.Get(9) || out.Get(64));
}

TEST(SnapshotReader, FollowsAStreamOfDeltas) {
  base::Pcg rng(7, 8);
  std::vector<Slotted> ents;
  for (std::uint8_t i = 0; i < 40; ++i) {
    ents.push_back(slotted(i, Entity{.ID = 1000u + i,
                                     .Kind = static_cast<std::uint8_t>(1 + i % 7),
                                     .X = static_cast<std::int32_t>(rng.below(100000)),
                                     .Y = -5}));
  }
  // The acknowledged tick is at most 3 behind, so its table has not been overwritten in this ring
  // of 32 and is never the one being filled.
  std::array<wire::Table, 32> history;  // the server's tables, by tick
  wire::SnapshotReader reader;
  wire::SnapshotView view;
  Buf buf;
  for (std::uint32_t tick = 1; tick <= 100; ++tick) {
    for (auto& e : ents) {  // move some, turn some, hurt some; a few jump far
      // Steps run from -150 to 149, so some exceed a signed byte and mix full records into the
      // deltas. Even 40 full records take 76 + 840 = 916 bytes, below the size cut, so every
      // entity arrives.
      e.X += static_cast<std::int32_t>(rng.below(300)) - 150;
      if (rng.below(3) == 0) e.H = static_cast<std::uint8_t>(rng.next());
      if (rng.below(5) == 0) e.Durability = static_cast<std::uint8_t>(rng.next());
    }
    // Ticks 1 to 3 are sent in full; from tick 4 on this picks one of the three previous ticks, as
    // a client with late acknowledgements would.
    const std::uint32_t acked = tick > 3 ? tick - 1 - static_cast<std::uint32_t>(rng.below(3)) : 0;
    const wire::Table* base = acked ? &history[acked % 32] : nullptr;
    wire::Snapshot s{.Tick = tick, .Baseline = acked, .AckInput = tick * 2, .Own = someOwn(), .Entities = ents};
    wire::EncodeSnapshot(buf, s, base, history[tick % 32]);
    ASSERT_TRUE(reader.Read(buf, view)) << tick;
    EXPECT_EQ(view.Tick, tick);
    EXPECT_EQ(view.Baseline, acked);
    EXPECT_EQ(view.AckInput, tick * 2);
    EXPECT_EQ(view.Own, someOwn());
    ASSERT_EQ(view.Entities.size(), ents.size());
    for (std::size_t i = 0; i < ents.size(); ++i) EXPECT_EQ(view.Entities[i], ents[i]) << tick << " " << i;
  }
}

TEST(SnapshotReader, Refuses) {
  const Slotted one = slotted(4, car);
  Buf full, delta;
  wire::Table out, base;
  base.Set(4, car);
  wire::EncodeSnapshot(full, snap(1, 0, {&one, 1}), nullptr, out);
  wire::EncodeSnapshot(delta, snap(2, 1, {&one, 1}), &base, out);
  auto patched = [](Buf b, std::size_t off, std::uint8_t v) {
    b[off] = v;
    return b;
  };
  auto cut = [](Buf b, std::size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  Buf twice = full;
  twice[75] = 2;
  // Appends the only record again, so the count of 2 is true and the repeated slot is the sole
  // fault.
  twice.insert(twice.end(), full.begin() + 76, full.end());
  struct Case {
    const char* name;
    Buf body;
    bool readFirst;  // the full snapshot of tick 1 read before
    // The local table named base does not get in the way: lookup of a name before :: ignores
    // variables.
    const base::Error& want;
  };
  // Cases with readFirst need tick 1 as their baseline; without it the reader would refuse the
  // delta for that reason and the bad mask or slot would go untested. Mask 3 combines the full bit
  // with a delta bit, 0x10 is no known field, and maskPos announces two bytes that the body does
  // not have.
  const Case cases[] = {
      {"shorter than the header", Buf(75, 0), false, wire::ErrShort},
      {"count past the records", patched(full, 75, 2), false, wire::ErrShort},
      {"full record cut", cut(full, 1), false, wire::ErrShort},
      {"delta without its baseline", delta, false, wire::ErrNoBaseline},
      {"delta on a slot the baseline lacks", patched(delta, 76, 5), true, wire::ErrNoBaseline},
      {"baseline 0 with a delta", patched(delta, 4, 0), true, wire::ErrNoBaseline},
      {"slot 64", patched(full, 76, 64), false, wire::ErrBadRecord},
      {"slot twice", twice, false, wire::ErrBadRecord},
      {"mask 3", patched(delta, 77, 3), true, wire::ErrBadRecord},
      {"mask 0x10", patched(delta, 77, 0x10), true, wire::ErrBadRecord},
      {"delta fields cut", patched(delta, 77, wire::maskPos), true, wire::ErrShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader for each case, so no baseline carries over from the one before.
    wire::SnapshotReader reader;
    wire::SnapshotView view;
    if (c.readFirst) {
      ASSERT_TRUE(reader.Read(full, view));
    }
    auto r = reader.Read(c.body, view);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), c.want)) << r.error().text();
  }
  // A refused snapshot is not kept as a baseline.
  wire::SnapshotReader reader;
  wire::SnapshotView view;
  ASSERT_FALSE(reader.Read(cut(full, 1), view));
  EXPECT_EQ(reader.Find(1), nullptr);
  // The same reader must still accept tick 1 once it arrives intact, so the refusal leaves nothing
  // behind that blocks it.
  ASSERT_TRUE(reader.Read(full, view));
  ASSERT_NE(reader.Find(1), nullptr);
  EXPECT_EQ(*reader.Find(1)->Get(4), car);
}

}  // namespace
