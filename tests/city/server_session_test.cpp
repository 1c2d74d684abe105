// Sessions: phases, the reader and its rate limit, silence, the deadline before the welcome,
// the bounded event drain and dropping.
#include <gtest/gtest.h>

#include <thread>

#include "city/session.h"
#include "server_fixture.h"

namespace {

using servertest::client;
using servertest::fixture;

// Slots come out as (n + 1) mod snapshot_every, with n counting the connections from 0: 1, 2, 0,
// then 1 again for the fourth. Sessions that connect one after another thus send on different
// ticks.
TEST(Session, PhasesFollowTheOrderOfConnecting) {
  fixture fx;  // snapshot_every 3
  std::vector<client> cs;
  for (int i = 0; i < 4; ++i) cs.push_back(fx.open());
  fx.tick();
  const std::uint32_t want[] = {1, 2, 0, 1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cs[i].ss->slot, want[i]) << "connection " << i;
}

// A session's datagrams go out on the ticks where tick mod 3 equals its slot. For slot 1, ticks 1
// to 6 give ticks 1 and 4, which are indexes 0 and 3 of perTick. Until the welcome those datagrams
// carry no snapshot.
TEST(Session, NotWelcomedGetsDatagramsWithoutSnapshotOnItsPhaseOnly) {
  fixture fx;
  client c = fx.open();  // phase 1
  std::vector<int> perTick;
  for (int i = 0; i < 6; ++i) {
    fx.tick();  // the tick counter is now i + 1
    auto h = c.listen(fx.now());
    EXPECT_TRUE(h.snapshots.empty());
    perTick.push_back(h.datagrams);
  }
  EXPECT_EQ(perTick, (std::vector<int>{1, 0, 0, 1, 0, 0}));
}

TEST(Session, WelcomedGetsASnapshotOfItsOwnCar) {
  fixture fx;
  client c = fx.join("ana");
  // Empties what joining left in the connection, so the count below covers the next three ticks
  // alone. Three ticks in a row hold exactly one tick of a given phase, hence one snapshot.
  c.listen(fx.now());
  for (int i = 0; i < 3; ++i) fx.tick();
  auto h = c.listen(fx.now());
  ASSERT_EQ(h.snapshots.size(), 1u);
  const auto& s = h.snapshots[0];
  EXPECT_EQ(s.Tick % 3, 1u);
  EXPECT_EQ(s.Own.ID, c.ss->avatar);
  EXPECT_EQ(s.Own.Cash, 500u);
  EXPECT_EQ(s.Own.Health, 255);
  ASSERT_EQ(s.Entities.size(), 1u);  // the own car is a candidate like any other
  EXPECT_EQ(s.Entities[0].ID, c.ss->avatar);
}

// Dropping for silence undoes the join: the connection closes, the car's id leaves avatars and
// ids, and the player leaves players. The log line names the reason that was given for the drop.
TEST(Session, SilenceDropsWithTimeout) {
  fixture fx;
  client c = fx.join("ana");
  // Read before the drop, because the lookups afterwards need the id the player had while in the
  // game.
  const std::uint32_t car = c.ss->avatar;
  fx.clock.advance(base::seconds(10));
  fx.tick();
  EXPECT_TRUE(fx.srv->connected(c.ss));  // exactly the timeout is not longer than it
  fx.clock.advance(std::chrono::milliseconds(1));
  fx.tick();
  EXPECT_FALSE(fx.srv->connected(c.ss));
  EXPECT_TRUE(c.conn->closed());
  EXPECT_FALSE(fx.srv->avatars.contains(car));
  EXPECT_FALSE(fx.srv->ids.contains(car));
  EXPECT_FALSE(fx.srv->players.contains(c.ss->player));
  EXPECT_TRUE(fx.logged("msg=\"player left\" entity=" + std::to_string(car) + " why=timeout"));
}

// A second drop of the same session must do nothing, as several causes can hit one session within
// a tick. The "player left" line belongs to welcomed players, so here the log stays empty.
TEST(Session, DropOfAnUnwelcomedSessionLogsNothingAndHappensOnce) {
  fixture fx;
  client c = fx.open();
  fx.tick();
  fx.srv->drop(c.ss, "closed");
  fx.srv->drop(c.ss, "closed");
  EXPECT_FALSE(fx.srv->connected(c.ss));
  EXPECT_TRUE(fx.sink->lines().empty());
}

TEST(Session, MalformedPacketDropsAndLaterPacketsAreIgnored) {
  fixture fx;
  client c = fx.join("ana");
  city::event ev;
  ev.s = c.ss;
  // Too short to be a datagram. It goes straight into the event queue, past the reader and its
  // bucket, so the tick itself has to reject it.
  ev.packet = {1, 2, 3};
  fx.srv->events.push(std::move(ev));
  fx.send(c);  // arrives after the drop
  fx.tick();
  EXPECT_FALSE(fx.srv->connected(c.ss));
  EXPECT_TRUE(fx.logged("why=\"bad packet\""));
}

// The limit is both the refill rate per second and the size of the bucket, which starts full. With
// limit 2, two datagrams pass at once and the rest are refused; 500 ms later 2 * 0.5 = 1 token is
// back. After 60 s it still holds 2 tokens, not 120. A limit of zero or less lets everything
// through.
TEST(TokenBucket, RefillsUpToItsLimit) {
  using ms = std::chrono::milliseconds;
  struct tc {
    const char* name;
    double limit;
    std::vector<int> afterMs;  // arrival times, each after the previous one
    std::vector<bool> pass;
  };
  const tc cases[] = {
      {"burst of five, then one half a second later", 2, {0, 0, 0, 0, 0, 500}, {1, 1, 0, 0, 0, 1}},
      {"a long quiet time refills to the limit only", 2, {0, 0, 60000, 0, 0, 0}, {1, 1, 1, 1, 0, 0}},
      {"no limit", 0, {0, 0, 0, 0}, {1, 1, 1, 1}},
      {"negative limit", -1, {0, 0, 0}, {1, 1, 1}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    base::TimePoint now{};
    city::tokenBucket b(t.limit, now);
    for (std::size_t i = 0; i < t.afterMs.size(); ++i) {
      // The gaps add up on one running time, so a gap of 0 means the same instant as the previous
      // datagram.
      now += ms(t.afterMs[i]);
      EXPECT_EQ(b.take(now), t.pass[i]) << "datagram " << i;
    }
  }
}

// The reader collects its events in the caller's batch, and nothing reaches the server's queue
// until post hands the batch over and leaves it empty. The opening must come first and the closing
// last, with the accepted packets between them in order of arrival.
TEST(Reader, AnnouncesThenPostsWhatTheBucketLetsThroughThenCloses) {
  fixture fx([](city::Config& c) { c.MaxPacketsPerSec = 2; });
  std::vector<city::event> batch;
  city::reader r(*fx.srv, std::make_shared<servertest::fakeConn>(), batch);
  // The first byte numbers the datagram, which later shows which ones got through: 0 and 1 use up
  // the bucket, 2 to 4 are refused.
  for (int i = 0; i < 5; ++i) r.received(std::vector<std::uint8_t>{std::uint8_t(i), 9, 9});
  // Half a second at 2 per second refills one token, just enough for datagram 5.
  fx.clock.advance(std::chrono::milliseconds(500));
  r.received(std::vector<std::uint8_t>{5, 9, 9});
  r.closed();
  fx.srv->post(batch);
  EXPECT_TRUE(batch.empty());
  std::vector<city::event> evs;
  fx.srv->events.drain(evs);
  ASSERT_EQ(evs.size(), 5u);  // open, three packets, closed
  EXPECT_TRUE(evs[0].open);
  EXPECT_EQ(evs[0].s, r.ss());
  std::vector<std::uint8_t> firsts;
  for (int i = 1; i <= 3; ++i) firsts.push_back(evs[i].packet.at(0));
  EXPECT_EQ(firsts, (std::vector<std::uint8_t>{0, 1, 5}));
  EXPECT_TRUE(evs[4].closed);
  // Six datagrams of three bytes were received, so bytes are counted before the bucket decides.
  EXPECT_EQ(fx.srv->stats.bytesIn.load(), 18);  // dropped datagrams are counted too
}

// Once the queue holds eventQueueLimit events, packets are discarded, but openings and closings
// still go in. Losing one of those would leave the server without a session, or with one that
// stays open.
TEST(Reader, AStalledTickLoopLosesDatagramsButNoSession) {
  fixture fx;
  std::vector<city::event> fill(city::eventQueueLimit);
  fx.srv->events.postAll(fill);
  std::vector<city::event> batch;
  city::reader r(*fx.srv, std::make_shared<servertest::fakeConn>(), batch);
  r.received(std::vector<std::uint8_t>{1, 2, 3});
  r.closed();
  fx.srv->post(batch);
  std::vector<city::event> evs;
  fx.srv->events.drain(evs);
  ASSERT_EQ(evs.size(), city::eventQueueLimit + 2);
  EXPECT_TRUE(evs[city::eventQueueLimit].open);
  EXPECT_TRUE(evs[city::eventQueueLimit + 1].closed);
}

// The connection is kept talking, so only the 5 s handshake deadline can end it, not the 10 s of
// silence. The three cases stop at successive stages of joining: no hello, a hello whose answer is
// still pending, and a finished welcome.
TEST(Session, UntilItsWelcomeAConnectionHasTheHandshakeTimeout) {
  struct tc {
    const char* name;
    bool hello, welcome;
    bool droppedAfter;
  };
  const tc cases[] = {
      {"traffic without a hello does not extend it", false, false, true},
      {"a hello being answered stops the clock", true, false, false},
      {"a welcomed player has no such deadline", true, true, false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    fixture fx([](city::Config& c) { c.HandshakeTimeout = 5; });  // session_timeout 10
    client c = fx.open();
    fx.tick();
    if (t.hello) fx.sendHello(c, servertest::hello("ana"));
    fx.tick();
    if (t.welcome) {
      // The pump finishes the work that the hello started, and the next tick takes up the result.
      // Without it the session stays at the stage where its hello is being answered.
      fx.pump();
      fx.tick();
      ASSERT_TRUE(c.ss->welcomed);
      EXPECT_TRUE(c.conn->wasWelcomed());
    }
    // Five steps of one second bring the connection's age to exactly 5 s while its silence stays
    // at 1 s or less. The extra millisecond after the loop then passes the deadline.
    for (int second = 1; second <= 5; ++second) {
      fx.clock.advance(base::seconds(1));
      fx.send(c);  // heard: the silence timeout never fires
      fx.tick();
    }
    EXPECT_TRUE(fx.srv->connected(c.ss));  // exactly the timeout is not longer than it
    fx.clock.advance(std::chrono::milliseconds(1));
    fx.send(c);
    fx.tick();
    EXPECT_EQ(!fx.srv->connected(c.ss), t.droppedAfter);
    EXPECT_EQ(c.conn->closed(), t.droppedAfter);
    if (!t.welcome) {
      EXPECT_FALSE(fx.logged("player left"));  // never welcomed: nothing logged
    }
  }
}

// Every queued call records its number, so ran shows both how many ran in a tick and in which
// order. The first tick runs eventsPerTick calls; the second runs the 10 left over and then the
// one pushed in between, n + 1 in all.
TEST(Drain, EachTickTakesABoundedShareInOrder) {
  fixture fx;
  const std::size_t n = city::eventsPerTick + 10;
  std::vector<std::size_t> ran;
  std::vector<city::event> evs;
  for (std::size_t i = 0; i < n; ++i) evs.push_back(city::callEvent([&ran, i] { ran.push_back(i); }));
  fx.srv->events.postAll(evs);
  fx.tick();
  ASSERT_EQ(ran.size(), city::eventsPerTick);
  // The largest size_t cannot be mistaken for one of the indexes below n.
  fx.srv->events.push(city::callEvent([&ran] { ran.push_back(~std::size_t{0}); }));
  fx.tick();
  ASSERT_EQ(ran.size(), n + 1);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(ran[i], i);
  EXPECT_EQ(ran.back(), ~std::size_t{0});  // what came later waits behind the rest
}

// Reaching the bound closes the session that filled the backlog and discards its datagrams.
// Senders with a small share keep their connection, whether welcomed (quiet) or not (other).
TEST(Drain, ABacklogPastItsBoundClosesTheSendersThatFillIt) {
  fixture fx;
  client flooder = fx.join("flood"), other = fx.open(), quiet = fx.join("quiet");
  fx.tick();
  const std::uint32_t car = flooder.ss->avatar;
  std::vector<city::event> evs;
  auto packet = [&](client& c) {
    city::event ev;
    ev.s = c.ss;
    ev.packet = c.datagram(fx.now());
    evs.push_back(std::move(ev));
  };
  // These go in first, so they stand ahead of everything else in the queue. The call at the end
  // can run in this tick only if they are skipped.
  for (std::size_t i = 0; i < city::eventBacklogBound; ++i) packet(flooder);
  for (int i = 0; i < 50; ++i) {
    packet(other);
    packet(quiet);
  }
  bool behind = true;
  // Clears the flag from inside the tick. Left after the flood are 100 datagrams and this call,
  // few enough for a single tick.
  evs.push_back(city::callEvent([&behind] { behind = false; }));
  fx.srv->events.postAll(evs);
  fx.tick();
  EXPECT_FALSE(fx.srv->connected(flooder.ss));
  EXPECT_TRUE(flooder.conn->closed());
  EXPECT_TRUE(fx.logged("msg=\"player left\" entity=" + std::to_string(car) + " why=flood"));
  EXPECT_TRUE(fx.srv->connected(other.ss));
  EXPECT_TRUE(fx.srv->connected(quiet.ss));
  EXPECT_FALSE(behind);  // the flooder's datagrams went with it: nothing else waits for them
}

// Due times stay on the grid t0 + k * p, however late a tick fires. Firing at 11 ms gives 20 ms
// next, not 21.
TEST(Ticker, AnOverrunIsNotCaughtUp) {
  const base::Duration p = std::chrono::milliseconds(10);
  const base::TimePoint t0{};
  city::ticker t(t0, p);
  EXPECT_EQ(t.due(), t0 + p);
  t.fired(t0 + p + std::chrono::milliseconds(1));
  EXPECT_EQ(t.due(), t0 + 2 * p);
  // A tick from 20 ms to 75 ms: one wake-up stays pending, the four after it are lost.
  t.fired(t0 + std::chrono::milliseconds(75));
  // 70 ms is already past at 75, so the next tick runs at once; 30, 40, 50 and 60 are skipped.
  EXPECT_EQ(t.due(), t0 + std::chrono::milliseconds(70));
  t.fired(t0 + std::chrono::milliseconds(76));
  // After that one late tick the ticker is back on the grid: 80 ms, not 86.
  EXPECT_EQ(t.due(), t0 + std::chrono::milliseconds(80));
}

TEST(Run, TicksUntilStoppedAndClosesEveryConnection) {
  // Without a session timeout nothing is ever dropped for silence, so only the stop closes it.
  fixture fx([](city::Config& c) {
    c.StatsEvery = 0;
    c.SessionTimeout = 0;
  });
  // The other tests advance the fixture's clock by hand. Run has a thread of its own and needs a
  // time that passes while the test waits.
  fx.srv->clock = &base::systemClock();
  // Opened before the thread starts, so the test does not work on the server while Run is using
  // it.
  client c = fx.open();
  std::stop_source stop;
  std::thread t([&] { fx.srv->Run(stop.get_token()); });
  while (fx.srv->ticksRun.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.request_stop();
  // The session may be read only after the join, when no other thread uses the server.
  t.join();
  // Stopping closes the connection but does not drop the session, so it still counts as connected.
  EXPECT_TRUE(fx.srv->connected(c.ss));
  EXPECT_TRUE(c.conn->closed());
}

}  // namespace
