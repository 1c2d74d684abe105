// The reliability layer on hand-made datagrams: cutting, ordering, acknowledgement windows,
// malformed input and the per-peer ceilings.
#include "transport/endpoint.h"

#include <gtest/gtest.h>

#include <chrono>

#include "transport/support/datagram.h"

namespace {

using namespace std::chrono_literals;
using transport::Endpoint;
using transport_test::Datagram;
using transport_test::Msg;
using transport_test::parse;
using transport_test::pattern;
using Buf = std::vector<std::uint8_t>;

// Times are passed in and no test reads a clock, so resend limits can be checked to the
// millisecond.
const base::TimePoint t0 = base::TimePoint(1000s);

// Builds datagrams at `now` while pieces are due; copies, since Build reuses its buffer.
std::vector<Buf> drain(Endpoint& ep, base::TimePoint now) {
  std::vector<Buf> out;
  // Build stamps the pieces it sends with now, so they stop being due and the loop ends.
  while (ep.Due(now)) {
    auto d = ep.Build(now);
    out.emplace_back(d.begin(), d.end());
  }
  return out;
}

// Feeds datagrams in the given order; returns the messages delivered, in delivery order.
std::vector<Buf> feed(Endpoint& ep, const std::vector<Buf>& grams, const std::vector<std::size_t>& order) {
  std::vector<Buf> got;
  for (std::size_t i : order) {
    auto r = ep.Receive(t0, grams[i]);
    EXPECT_TRUE(r.has_value()) << "datagram " << i;
    if (!r) continue;
    for (auto m : r->Reliable) got.emplace_back(m.begin(), m.end());
  }
  return got;
}

std::vector<std::size_t> forward(std::size_t n) {
  std::vector<std::size_t> o(n);
  for (std::size_t i = 0; i < n; ++i) o[i] = i;
  return o;
}

Buf gram(std::uint16_t seq, std::uint16_t ack, std::uint32_t bits, std::vector<Msg> msgs = {}) {
  return transport_test::encode(Datagram{seq, ack, bits, std::move(msgs)});
}

// Type 1 ends a message and type 4 says more follows. The body is filled from the low byte of id,
// so ids 1 and 257 carry the same bytes at equal size.
Msg piece(std::uint8_t type, std::uint16_t id, std::size_t n) {
  return Msg{type, id, pattern(n, static_cast<std::uint8_t>(id))};
}

TEST(Endpoint, CutsMessagesIntoPieces) {
  struct Case {
    std::size_t n;
    std::vector<std::pair<std::uint8_t, std::size_t>> pieces;  // type, payload size
  };
  // A full datagram is 9 bytes of header, 3 of message header, 2 of piece id and 1186 of payload,
  // 1200 in all. So 1186 goes in one piece, 1187 needs a second of 1 byte, and 5000 = 4 * 1186 +
  // 256 makes five.
  const Case cases[] = {
      {0, {{1, 0}}},
      {1186, {{1, 1186}}},
      {1187, {{4, 1186}, {1, 1}}},
      {2373, {{4, 1186}, {4, 1186}, {1, 1}}},
      {5000, {{4, 1186}, {4, 1186}, {4, 1186}, {4, 1186}, {1, 256}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Endpoint a(t0), b(t0);
    const Buf data = pattern(c.n, 7);
    ASSERT_TRUE(a.SendReliable(data));
    const auto grams = drain(a, t0);
    std::vector<std::pair<std::uint8_t, std::size_t>> seen;
    Buf joined;
    // Ids run on over the pieces of a message and start at 0 for a new endpoint.
    std::uint16_t id = 0;
    for (const auto& g : grams) {
      EXPECT_LE(g.size(), transport::MaxPacket);
      const auto d = parse(g);
      ASSERT_TRUE(d);
      for (const auto& m : d->msgs) {
        seen.emplace_back(m.type, m.body.size());
        EXPECT_EQ(m.id, id++);
        joined.insert(joined.end(), m.body.begin(), m.body.end());
      }
    }
    EXPECT_EQ(seen, c.pieces);
    EXPECT_EQ(joined, data);
    EXPECT_EQ(feed(b, grams, forward(grams.size())), std::vector<Buf>{data});
  }
}

TEST(Endpoint, EmptyMessageHasLengthTwo) {
  Endpoint a(t0), b(t0);
  ASSERT_TRUE(a.SendReliable(Buf{}));
  auto d = a.Build(t0);
  const Buf g(d.begin(), d.end());
  // 9 header bytes, the type, two length bytes and two id bytes make 14. The tail compared below
  // starts at the count: one message, type 1, length 2 with the low byte first, id 0.
  ASSERT_EQ(g.size(), 14u);
  EXPECT_EQ(Buf(g.begin() + 8, g.end()), (Buf{1, 1, 2, 0, 0, 0}));
  auto r = b.Receive(t0, g);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Reliable.size(), 1u);
  EXPECT_TRUE(r->Reliable[0].empty());
}

TEST(Endpoint, DeliversOnceInOrderWhateverTheArrival) {
  Endpoint a(t0);
  // One, two and three pieces. A 1-byte tail takes 6 bytes and the next full piece 1191, and 9 + 6
  // + 1191 = 1206 passes 1200, so each piece gets its own datagram: six.
  const std::vector<Buf> sent = {pattern(1186, 1), pattern(1187, 2), pattern(2373, 3)};
  for (const auto& m : sent) ASSERT_TRUE(a.SendReliable(m));
  const auto grams = drain(a, t0);
  const std::size_t n = grams.size();
  ASSERT_EQ(n, 6u);
  auto reverse = forward(n);
  std::reverse(reverse.begin(), reverse.end());
  std::vector<std::size_t> twice, reverseTwice, again = forward(n);
  for (std::size_t i = 0; i < n; ++i) twice.insert(twice.end(), {i, i});
  for (std::size_t i : reverse) reverseTwice.insert(reverseTwice.end(), {i, i});
  again.insert(again.end(), reverse.begin(), reverse.end());
  struct Case {
    const char* name;
    std::vector<std::size_t> order;
  };
  // With odd ones first, nothing comes out until datagram 0 brings the first message; 2 then joins
  // the waiting 1 into the second, and 4 completes 3, 4, 5 as the third.
  const Case cases[] = {
      {"forward", forward(n)},
      {"reverse", reverse},
      {"each twice", twice},
      {"reverse, each twice", reverseTwice},
      {"forward then all again", again},
      {"odd ones first", {1, 3, 5, 0, 2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint b(t0);
    EXPECT_EQ(feed(b, grams, c.order), sent);
  }
}

TEST(Endpoint, HeldMessageComesRightAfterTheGap) {
  Endpoint a(t0), b(t0);
  ASSERT_TRUE(a.SendReliable(std::string_view("first")));
  // Built before the second message is queued, since one datagram would hold both.
  auto g0 = a.Build(t0);
  const Buf first(g0.begin(), g0.end());
  ASSERT_TRUE(a.SendReliable(std::string_view("second")));
  auto g1 = a.Build(t0);
  const Buf second(g1.begin(), g1.end());

  auto r = b.Receive(t0, second);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Reliable.empty());
  r = b.Receive(t0, first);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Reliable.size(), 2u);
  EXPECT_EQ(Buf(r->Reliable[0].begin(), r->Reliable[0].end()), transport_test::bytesOf("first"));
  EXPECT_EQ(Buf(r->Reliable[1].begin(), r->Reliable[1].end()), transport_test::bytesOf("second"));
}

TEST(Endpoint, DueReliablePiecesComeBeforeTheSnapshot) {
  Endpoint a(t0);
  ASSERT_TRUE(a.SendReliable(pattern(1186, 1)));
  ASSERT_TRUE(a.SendReliable(pattern(10, 2)));
  const Buf snap = pattern(1188, 3);
  const transport::Message un[] = {{transport::TypeSnapshot, snap}};
  auto d = parse(a.Build(t0, un));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->msgs.size(), 1u);
  // The full piece leaves no room, so the 10-byte piece and the snapshot both stay out. The piece
  // remains queued, while the snapshot has to be handed to Build again.
  EXPECT_EQ(d->msgs[0].type, transport::TypeReliable);
  EXPECT_EQ(d->msgs[0].body.size(), 1186u);

  // With nothing due, the same snapshot fits alone.
  d = parse(a.Build(t0, un));
  // The 10-byte piece takes 15 bytes, and 9 + 15 + 1191 = 1215 is too much, so the snapshot stays
  // out once more.
  ASSERT_EQ(d->msgs.size(), 1u);
  EXPECT_EQ(d->msgs[0].type, transport::TypeReliable);
  EXPECT_EQ(d->msgs[0].body.size(), 10u);
  // Nothing is due now, and 9 + 3 + 1188 = 1200 fills the datagram exactly.
  d = parse(a.Build(t0, un));
  ASSERT_EQ(d->msgs.size(), 1u);
  EXPECT_EQ(d->msgs[0].type, transport::TypeSnapshot);
  EXPECT_EQ(d->msgs[0].body, snap);
}

TEST(Endpoint, AtMost255MessagesPerDatagram) {
  // Empty reliable pieces take 5 bytes, so only unreliable ones reach the count's limit.
  struct Case {
    int reliable, unreliable;
    std::size_t wantReliable, wantUnreliable;
  };
  // 300 empty inputs take 3 bytes each, so the count of 255 stops them. 200 pieces leave 255 - 200
  // = 55 places. For 300 pieces the bytes run out first: (1200 - 9) / 5 gives 238.
  const Case cases[] = {{0, 300, 0, 255}, {200, 100, 200, 55}, {300, 0, 238, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reliable);
    Endpoint a(t0);
    for (int i = 0; i < c.reliable; ++i) ASSERT_TRUE(a.SendReliable(Buf{}));
    const std::vector<transport::Message> un(c.unreliable, transport::Message{transport::TypeInput, {}});
    auto d = parse(a.Build(t0, un));
    ASSERT_TRUE(d);
    std::size_t rel = 0;
    for (const auto& m : d->msgs) rel += m.type == transport::TypeReliable;
    EXPECT_EQ(rel, c.wantReliable);
    EXPECT_EQ(d->msgs.size() - rel, c.wantUnreliable);
    // Unreliable messages left out do not make the endpoint due.
    EXPECT_EQ(a.Due(t0), c.reliable > static_cast<int>(c.wantReliable));  // the rest wait
  }
}

TEST(Endpoint, BurstStampsPiecesAndLeavesTheRestQueued) {
  Endpoint a(t0);
  ASSERT_TRUE(a.SendReliable(pattern(5000, 1)));
  std::vector<std::optional<Datagram>> burst;
  burst.push_back(parse(a.Build(t0)));
  while (burst.size() < 3 && a.Due(t0)) burst.push_back(parse(a.Build(t0)));
  ASSERT_EQ(burst.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(burst[i]->msgs.size(), 1u);
    EXPECT_EQ(burst[i]->msgs[0].id, i);
    EXPECT_EQ(burst[i]->msgs[0].body.size(), 1186u);
  }
  EXPECT_TRUE(a.Due(t0));
  EXPECT_EQ(drain(a, t0).size(), 2u);
  // Sent pieces come again only once ResendAfter has passed.
  EXPECT_FALSE(a.Due(t0 + 99ms));
  EXPECT_TRUE(a.Due(t0 + 100ms));
}

TEST(Endpoint, ReceiveWindow) {
  struct Case {
    std::vector<std::uint16_t> seqs;
    std::uint16_t ack;
    std::uint32_t bits;
  };
  // Bit i stands for the sequence ack - 1 - i. For 100, 101, 103 the ack is 103, the missing 102
  // leaves bit 0 clear, and 101 and 100 set bits 1 and 2: 0x6.
  const Case cases[] = {
      {{7}, 7, 0},                    // the first sequence is taken as it comes
      {{100, 100}, 100, 0},           // duplicate
      {{100, 99}, 100, 0x1},          // one older
      {{100, 68}, 100, 0x80000000},   // 32 older: the last bit
      {{100, 67}, 100, 0},            // 33 older: not recorded
      {{100, 101, 103}, 103, 0x6},    // 101 and 100 behind 103, 102 missing
      {{100, 132}, 132, 0x80000000},  // 32 ahead: the bits shift out, the old one stays
      {{100, 99, 133}, 133, 0},       // 33 ahead clears the bits
      {{65535, 0}, 0, 0x1},           // 0 is newer than 65535
      {{65530, 3}, 3, 1u << 8},       // wrapping distance 9
      {{0, 40000}, 0, 0},             // half the space away counts as older
      {{65535, 65534, 1}, 1, 0x6},    // 65535 and 65534 behind 1 across the wrap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.seqs));
    Endpoint a(t0);
    for (auto s : c.seqs) ASSERT_TRUE(a.Receive(t0, gram(s, 0, 0)));
    auto d = parse(a.Build(t0));
    EXPECT_EQ(d->ack, c.ack);
    EXPECT_EQ(d->bits, c.bits);
  }
}

TEST(Endpoint, AcknowledgementsOfOldDatagramsFindNothing) {
  struct Case {
    int buildsAfter;
    bool acked;
  };
  // An endpoint remembers its last 256 datagrams: after 255 more, number 5 is still among them;
  // after 256 more it is gone and its acknowledgement has no effect.
  const Case cases[] = {{0, true}, {255, true}, {256, false}, {1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buildsAfter);
    Endpoint a(t0);
    for (int i = 0; i < 5; ++i) a.Build(t0);
    ASSERT_TRUE(a.SendReliable(std::string_view("x")));
    ASSERT_EQ(parse(a.Build(t0))->seq, 5);  // carries the piece
    // Still at t0, so the piece is not due and these datagrams go out without it; only an ack of
    // number 5 can settle it.
    for (int i = 0; i < c.buildsAfter; ++i) a.Build(t0);
    ASSERT_TRUE(a.Receive(t0, gram(0, 5, 0)));
    // By one second an unacknowledged piece is due again, so Due tells whether the acknowledgement
    // counted.
    EXPECT_EQ(a.Due(t0 + 1s), !c.acked);
  }
}

TEST(Endpoint, AckBitsAcknowledgeEarlierDatagrams) {
  Endpoint a(t0);
  a.Build(t0);  // 0, empty
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a.SendReliable(pattern(1186, static_cast<std::uint8_t>(i))));
    a.Build(t0);  // 1, 2, 3: one piece each
  }
  ASSERT_TRUE(a.Receive(t0, gram(0, 3, 0x2)));  // 3 and 1; 2 was lost
  auto resent = drain(a, t0 + 100ms);
  ASSERT_EQ(resent.size(), 1u);
  // Datagram 0 was empty, so datagram 2 carried the piece with id 1.
  EXPECT_EQ(parse(resent[0])->msgs[0].id, 1);
}

TEST(Endpoint, LostFirstDatagramIsSentAgain) {
  Endpoint a(t0), b(t0);
  ASSERT_TRUE(a.SendReliable(std::string_view("welcome")));
  a.Build(t0);  // datagram 0, lost on the way
  // The peer has heard nothing: ack 0, no bits. That must not acknowledge datagram 0.
  for (int i = 0; i < 3; ++i) {
    auto g = b.Build(t0 + 10ms);
    ASSERT_EQ(parse(g)->ack, 0);
    ASSERT_EQ(parse(g)->bits, 0u);
    ASSERT_TRUE(a.Receive(t0 + 10ms, g));
  }
  ASSERT_TRUE(a.Due(t0 + 100ms));
  // The resend goes out as datagram 1, so the peer's next ack is 1 and no longer reads like
  // silence.
  auto r = b.Receive(t0 + 100ms, a.Build(t0 + 100ms));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Reliable.size(), 1u);
  EXPECT_EQ(Buf(r->Reliable[0].begin(), r->Reliable[0].end()), transport_test::bytesOf("welcome"));
  // Once the peer has heard us, its acknowledgement counts.
  ASSERT_TRUE(a.Receive(t0 + 110ms, b.Build(t0 + 110ms)));
  EXPECT_FALSE(a.Due(t0 + 10s));
}

TEST(Endpoint, MalformedDatagrams) {
  const Msg input{transport::TypeInput, 0, {1, 2, 3}};
  Buf countTooHigh = gram(9, 1, 0, {input, input});
  // Byte 8 is the message count, after two bytes of seq, two of ack and four of bits.
  countTooHigh[8] = 3;
  Buf bodyPastEnd = gram(9, 1, 0, {input});
  bodyPastEnd.pop_back();
  struct Case {
    const char* name;
    Buf bytes;
    bool stateChanged;  // window, acknowledgements and time heard applied before the fault
  };
  const Case cases[] = {
      {"shorter than the header", Buf(8, 0), false},
      {"count 3, two messages", countTooHigh, false},
      {"body runs past the end", bodyPastEnd, false},
      {"message header cut",
       [] {
         Buf b = gram(9, 1, 0);
         // One message announced, but only two of the three bytes of its header follow.
         b[8] = 1;
         b.push_back(2);
         b.push_back(0);
         return b;
       }(),
       false},
      {"reliable body of 1 byte after an input", gram(9, 1, 0, {input, Msg{transport::TypeReliable, 0, {}}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buf bytes = c.bytes;
    if (c.stateChanged) {  // cut the reliable body to one byte: only half of its id
      // The last message ends the datagram as type, two length bytes and two id bytes, so size - 4
      // is the low length byte. Setting it to 1 and dropping the last byte keeps the framing valid
      // and leaves the id incomplete.
      bytes[bytes.size() - 4] = 1;
      bytes.pop_back();
    }
    Endpoint a(t0);
    // Uses up number 0, so the ack of 1 in the datagrams above names the one with the piece.
    a.Build(t0);
    ASSERT_TRUE(a.SendReliable(std::string_view("piece")));
    a.Build(t0);  // datagram 1 carries the piece
    auto r = a.Receive(t0 + 1s, bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), transport::ErrBadPacket));
    // Broken framing is refused before the header takes effect. The short reliable body is noticed
    // only after seq 9 and the ack were applied.
    EXPECT_EQ(a.LastHeard(), c.stateChanged ? t0 + 1s : t0);
    EXPECT_EQ(a.Due(t0 + 1s), !c.stateChanged);  // the ack of datagram 1 took the piece
    EXPECT_EQ(parse(a.Build(t0 + 1s))->ack, c.stateChanged ? 9 : 0);
    // Not a ceiling: the endpoint goes on.
    EXPECT_TRUE(a.Receive(t0 + 1s, gram(10, 1, 0)));
  }
}

TEST(Endpoint, UnreliableMessagesPassUnchanged) {
  Endpoint a(t0);
  const Buf g = gram(0, 0, 0, {Msg{2, 0, {1}}, Msg{3, 0, {2, 2}}, Msg{9, 0, {}}, Msg{255, 0, {4}}});
  auto r = a.Receive(t0, g);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Unreliable.size(), 4u);
  const std::uint8_t types[] = {2, 3, 9, 255};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r->Unreliable[i].Type, types[i]);
    // The views point into g, so g has to outlive the result.
    EXPECT_GE(r->Unreliable[i].Data.data(), g.data());  // in place, no copy
    EXPECT_LE(r->Unreliable[i].Data.data() + r->Unreliable[i].Data.size(), g.data() + g.size());
  }
  EXPECT_EQ(r->Unreliable[1].Data.size(), 2u);
}

TEST(Endpoint, CeilingsDropThePeer) {
  // Pieces waiting for id 0, which never comes.
  auto waiting = [](std::uint16_t from, std::size_t n, std::size_t size) {
    std::vector<Msg> msgs;
    for (std::size_t i = 0; i < n; ++i) msgs.push_back(piece(1, static_cast<std::uint16_t>(from + i), size));
    return msgs;
  };
  std::vector<Msg> parts;
  // Type 4 throughout, so the message never ends: four parts hold 240000 bytes and are accepted,
  // the fifth would make 300000.
  for (std::uint16_t id = 0; id < 5; ++id) parts.push_back(piece(4, id, 60000));
  struct Case {
    const char* name;
    std::vector<Buf> grams;  // all but the last are accepted
  };
  // The first case needs two datagrams because one carries at most 255 messages; 200 + 57 = 257
  // passes the ceiling, and 200 + 56 below does not.
  const Case cases[] = {
      {"257 pieces waiting", {gram(0, 0, 0, waiting(1, 200, 1)), gram(1, 0, 0, waiting(201, 57, 1))}},
      {"held bytes waiting", {gram(0, 0, 0, waiting(1, 4, 60000)), gram(1, 0, 0, waiting(5, 1, 60000))}},
      {"message in reassembly", {gram(0, 0, 0, {parts[0], parts[1], parts[2], parts[3]}), gram(1, 0, 0, {parts[4]})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint a(t0);
    for (std::size_t i = 0; i + 1 < c.grams.size(); ++i) ASSERT_TRUE(a.Receive(t0, c.grams[i]));
    auto r = a.Receive(t0, c.grams.back());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), transport::ErrBadPacket));
    EXPECT_FALSE(a.Receive(t0, gram(9, 0, 0)));  // and every datagram after
  }
  // Within the ceilings: 256 pieces wait and are all delivered when the gap fills.
  Endpoint b(t0);
  ASSERT_TRUE(b.Receive(t0, gram(0, 0, 0, waiting(1, 200, 1))));
  ASSERT_TRUE(b.Receive(t0, gram(1, 0, 0, waiting(201, 56, 1))));
  auto r = b.Receive(t0, gram(2, 0, 0, waiting(0, 1, 1)));
  ASSERT_TRUE(r);
  // The 256 waiting ones plus id 0, each a whole message.
  EXPECT_EQ(r->Reliable.size(), 257u);
}

TEST(Endpoint, OutboxCeilingStopsTheSession) {
  Endpoint a(t0);
  const Buf big = pattern(300 * 1024, 1);
  ASSERT_TRUE(a.SendReliable(big));
  ASSERT_TRUE(a.SendReliable(big));
  // With this one 900 KiB are queued and nothing has been sent, so a fourth would make 1200 KiB,
  // past 1024.
  ASSERT_TRUE(a.SendReliable(big));
  auto s = a.SendReliable(big);  // past 1 MiB unacknowledged
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::is(s.error(), transport::ErrBadPacket));
  // The refusal is final: a 1-byte message and a well-formed datagram are turned away as well.
  EXPECT_FALSE(a.SendReliable(Buf{1}));
  EXPECT_FALSE(a.Receive(t0, gram(0, 0, 0)));
}

}  // namespace
