// Joining: the hello checks and their rejects, the hello job, the welcome and the limits.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace {

using servertest::client;
using servertest::fixture;

// Gives the first reject's reason, or an empty string if there was none, so comparing it with a
// reason also fails when no reject was sent.
std::string rejectOf(const servertest::heard& h) {
  for (const auto& m : h.reliable)
    if (m.has_reject()) return m.reject().reason();
  return "";
}

TEST(Join, WelcomesInACarNearTheCentre) {
  fixture fx;
  client c = fx.join("ana");
  ASSERT_TRUE(c.ss->welcomed);
  auto h = c.listen(fx.now());
  ASSERT_FALSE(h.reliable.empty());
  // The welcome has to be the first reliable message, ahead of anything else the join sends.
  ASSERT_TRUE(h.reliable[0].has_welcome());
  const auto& w = h.reliable[0].welcome();
  EXPECT_EQ(w.entity_id(), c.ss->avatar);
  EXPECT_NE(w.entity_id(), 0u);
  EXPECT_EQ(w.tick_rate(), 30u);
  EXPECT_EQ(w.snapshot_every(), 3u);
  // The car is put on a spot near the map's centre at (64, 64), so one block of play is allowed.
  EXPECT_NEAR(w.spawn_x(), 64, 1);
  EXPECT_NEAR(w.spawn_y(), 64, 1);
  EXPECT_EQ(c.ss->cash, 500);
  EXPECT_EQ(fx.srv->playerCount(), 1);
  // The avatar's ID stays reserved while the player is in the city.
  EXPECT_TRUE(fx.srv->ids.contains(w.entity_id()));
  EXPECT_TRUE(
      fx.logged("msg=\"player joined\" entity=" + std::to_string(w.entity_id()) + " on_foot=false model=sedan"));
}

TEST(Join, RejectsWithTheReasonAndCloses) {
  struct tc {
    const char* name;
    // Spoils a single field of a hello that is otherwise accepted, so the reason can come from
    // that field alone.
    std::function<void(kiv::city::CityHello&)> change;
    std::string reason;
  };
  // The map name holds a quote to show that a client's text is escaped when it is put into the
  // reason.
  const tc cases[] = {
      {"protocol", [](auto& h) { h.set_protocol(2); }, "protocol 2, server speaks 1"},
      {"map", [](auto& h) { h.set_map_id("x\"y"); }, "map \"x\\\"y\", server runs \"testville\""},
      {"token", [](auto& h) { h.set_token("wrong"); }, "bad token"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    fixture fx;
    client c = fx.open();
    fx.tick();
    auto h = servertest::hello("bo");
    t.change(h);
    fx.sendHello(c, h);
    // Two ticks with a pump between carry the hello to its end, whether the refusal comes at once
    // or after the hello job.
    fx.tick();
    fx.pump();
    fx.tick();
    EXPECT_EQ(rejectOf(c.listen(fx.now())), t.reason);
    EXPECT_TRUE(c.conn->closed());
    EXPECT_FALSE(fx.srv->connected(c.ss));
    EXPECT_EQ(fx.srv->playerCount(), 0);
  }
}

TEST(Join, FullCityAtHelloAndAtWelcome) {
  fixture fx([](city::Config& c) { c.MaxPlayers = 2; });
  client a = fx.join("a");
  // One welcomed and two in flight: both pass the hello check, the later completion is refused.
  client b = fx.open(), c = fx.open();
  fx.tick();
  fx.sendHello(b, servertest::hello("b"));
  fx.sendHello(c, servertest::hello("c"));
  fx.tick();
  // With one player in and two on the way there are three for two places. The hello check does not
  // add the two counts together, so both hellos pass it.
  EXPECT_TRUE(b.ss->joining);
  EXPECT_TRUE(c.ss->joining);
  fx.pump();
  fx.tick();
  EXPECT_TRUE(b.ss->welcomed);
  // The places are counted again when a hello job completes: b took the last one, so c is refused
  // although its job was done.
  EXPECT_EQ(rejectOf(c.listen(fx.now())), "city is full");
  // Two welcomed: a third hello is refused at once, without a money job.
  client d = fx.open();
  fx.tick();
  fx.sendHello(d, servertest::hello("d"));
  fx.tick();
  EXPECT_EQ(fx.srv->work->queued(), 0u);
  EXPECT_EQ(rejectOf(d.listen(fx.now())), "city is full");
}

TEST(Join, HellosInFlightAreCappedAtTheLimit) {
  fixture fx([](city::Config& c) { c.MaxPlayers = 2; });
  std::vector<client> cs;
  for (int i = 0; i < 4; ++i) cs.push_back(fx.open());
  fx.tick();
  for (int i = 0; i < 4; ++i) fx.sendHello(cs[i], servertest::hello("p" + std::to_string(i)));
  fx.tick();
  // Hellos on the way are limited to MaxPlayers too, so a crowd cannot fill the money queue: of
  // four, two become jobs and the others are refused in the same tick.
  EXPECT_EQ(fx.srv->work->queued(), 2u);
  EXPECT_EQ(rejectOf(cs[2].listen(fx.now())), "city is full");
  EXPECT_EQ(rejectOf(cs[3].listen(fx.now())), "city is full");
  fx.pump();
  fx.tick();
  EXPECT_EQ(fx.srv->playerCount(), 2);
  // Both completions gave their slot back; a slot left counted would shut out later hellos.
  EXPECT_EQ(fx.srv->joins.inFlight, 0u);
}

TEST(Join, ABurstIsWelcomedABoundedNumberATickInHelloOrder) {
  // Two full batches and a rest of five, so the welcomes spread over three ticks.
  constexpr std::size_t n = 2 * city::welcomesPerTick + 5;
  fixture fx([](city::Config& c) { c.MaxPlayers = 100; });
  std::vector<client> cs;
  for (std::size_t i = 0; i < n; ++i) cs.push_back(fx.open());
  fx.tick();
  for (std::size_t i = 0; i < n; ++i) fx.sendHello(cs[i], servertest::hello("p" + std::to_string(i)));
  fx.tick();
  fx.pump();  // every hello job is done before the next tick
  // Lies in the second batch, so this session is still waiting after the first tick.
  const std::size_t gone = city::welcomesPerTick + 3;
  std::vector<std::uint32_t> welcomedAt(n, 0);
  // One tick more than the batches need, so a welcome that came late or twice would still be
  // heard.
  for (int t = 0; t < 4; ++t) {
    fx.tick();
    // Pushed after the first tick has run; the second handles it before that session's turn comes.
    if (t == 0) fx.srv->events.push(city::closedEvent(cs[gone].ss));  // leaves while it waits
    for (std::size_t i = 0; i < n; ++i)
      for (const auto& m : cs[i].listen(fx.now()).reliable)
        if (m.has_welcome()) welcomedAt[i] = m.welcome().server_tick();
  }
  // Ticks of the welcomes: welcomesPerTick to a tick, in hello order, none lost, none twice.
  const std::uint32_t first = welcomedAt[0];
  for (std::size_t i = 0; i < n; ++i) {
    if (i == gone) {
      EXPECT_EQ(welcomedAt[i], 0u) << "a session that left is not welcomed";
      continue;
    }
    // The place of the session that left is filled by the next one, so clients behind it move up
    // by one. Client gone + 1 has rank gone and is still in the second batch.
    const std::size_t rank = i < gone ? i : i - 1;
    EXPECT_EQ(welcomedAt[i], first + rank / city::welcomesPerTick) << "client " << i;
  }
  EXPECT_EQ(fx.srv->playerCount(), static_cast<int>(n - 1));
  EXPECT_EQ(fx.srv->joins.inFlight, 0u);
  EXPECT_TRUE(fx.srv->joins.waiting.empty());
}

TEST(Join, SamePlayerAgainDropsTheOlderSession) {
  fixture fx;
  client a = fx.join("ana");
  // Kept before the second join, which takes the first session's car out of the city.
  const std::uint32_t oldCar = a.ss->avatar;
  client b = fx.join("ana");
  EXPECT_TRUE(b.ss->welcomed);
  EXPECT_FALSE(fx.srv->connected(a.ss));
  EXPECT_TRUE(a.conn->closed());
  // The player's name must lead to the new session; dropping the old one must not remove that
  // entry.
  EXPECT_EQ(fx.srv->players.at(a.ss->player), b.ss);
  EXPECT_FALSE(fx.srv->avatars.contains(oldCar));
  EXPECT_TRUE(fx.logged("msg=\"player left\" entity=" + std::to_string(oldCar) + " why=\"joined again\""));
  EXPECT_EQ(fx.srv->playerCount(), 1);
}

// A hello while the first is in flight, or after the welcome, changes nothing: no second job,
// no other name, car or language, no reject for what a later hello got wrong.
TEST(Join, ASecondHelloChangesNothing) {
  fixture fx;
  auto modelOf = [&](const std::string& id) {
    // The welcome names a model by its index in the vehicle list, so the ID is turned into that
    // index.
    for (std::size_t i = 0; i < fx.srv->vehicles.Models.size(); ++i)
      if (fx.srv->vehicles.Models[i].ID == id) return static_cast<std::uint32_t>(i);
    ADD_FAILURE() << "no model " << id;
    return 0u;
  };
  auto hello = [](const std::string& name, const std::string& vehicle, const std::string& lang) {
    kiv::city::CityHello h = servertest::hello(name);
    h.set_vehicle(vehicle);
    h.set_lang(lang);
    return h;
  };
  kiv::city::CityHello wrongProtocol = hello("cy", "bus", "de");
  wrongProtocol.set_protocol(99);

  client c = fx.open();
  fx.tick();
  // The three arrive within one tick, before the first one's job has run. Just the first may leave
  // its name, car and language.
  fx.sendHello(c, hello("ana", "taxi", "ru"));
  fx.sendHello(c, hello("bob", "van", "en"));
  fx.sendHello(c, wrongProtocol);
  fx.tick();
  EXPECT_EQ(fx.srv->work->queued(), 1u);
  fx.pump();
  fx.tick();
  ASSERT_TRUE(c.ss->welcomed);
  EXPECT_EQ(c.ss->player, "local-ana");
  EXPECT_EQ(c.ss->lang, "ru");
  servertest::heard h = c.listen(fx.now());
  // One message in all: the later hello with the wrong protocol gets no reject, since it is
  // ignored before its fields are checked.
  ASSERT_EQ(h.reliable.size(), 1u);
  ASSERT_TRUE(h.reliable[0].has_welcome());
  EXPECT_EQ(h.reliable[0].welcome().model(), modelOf("taxi"));
  const std::uint32_t car = c.ss->avatar;

  fx.sendHello(c, hello("bob", "van", "en"));
  fx.sendHello(c, wrongProtocol);
  fx.tick();
  EXPECT_EQ(fx.srv->work->queued(), 0u);
  // A second tick, so that an effect coming late from the repeated hellos would show as well.
  fx.tick();
  EXPECT_TRUE(fx.srv->connected(c.ss));
  EXPECT_EQ(c.ss->avatar, car);
  EXPECT_EQ(c.ss->player, "local-ana");
  EXPECT_EQ(fx.srv->playerCount(), 1);
  EXPECT_TRUE(c.listen(fx.now()).reliable.empty());
}

TEST(Join, DroppedWhileJoiningIsNeverWelcomed) {
  fixture fx;
  client c = fx.open();
  fx.tick();
  fx.sendHello(c, servertest::hello("ana"));
  // This tick turns the hello into a queued job. The session is closed before the pump runs it, so
  // the job completes for a player who has left.
  fx.tick();
  fx.srv->events.push(city::closedEvent(c.ss));
  fx.tick();
  fx.pump();
  fx.tick();
  EXPECT_FALSE(c.ss->welcomed);
  EXPECT_FALSE(fx.logged("player joined"));
  EXPECT_FALSE(fx.logged("player left"));
  // The slot is given back although no welcome followed.
  EXPECT_EQ(fx.srv->joins.inFlight, 0u);
}

TEST(Join, RequestsBeforeTheWelcomeGetNoAnswer) {
  fixture fx;
  client c = fx.open();
  fx.tick();
  // Empties the mailbox, so that the silence checked at the end is about the two requests.
  c.listen(fx.now());
  kiv::city::CityReliable say, none;
  say.mutable_say()->set_text("hi");
  fx.sendReliable(c, say);
  fx.sendReliable(c, none);  // no case set
  fx.tick();
  EXPECT_TRUE(fx.srv->connected(c.ss));
  EXPECT_TRUE(c.listen(fx.now()).reliable.empty());
}

// A payload that does not decode drops the session, even one that begins with a whole hello:
// the decoder leaves that hello filled in, and nothing may act on it.
TEST(Join, UndecodableEnvelopeDropsTheSession) {
  kiv::city::CityReliable hello;
  *hello.mutable_hello() = servertest::hello("ana");
  // The second payload is a whole hello with one byte added. That byte has the field type bits 7,
  // which protobuf does not know, so parsing fails after the hello was read.
  const std::string cases[] = {"\xff\xff\xff", hello.SerializeAsString() + std::string("\x07", 1)};
  for (const std::string& payload : cases) {
    fixture fx;
    client c = fx.open();
    fx.tick();
    // Sent as raw bytes on the client's endpoint, because a message object could not be made to
    // hold a broken payload.
    ASSERT_TRUE(c.ep.SendReliable(payload).has_value());
    fx.send(c);
    fx.tick();
    EXPECT_FALSE(fx.srv->connected(c.ss));
    // No job and no joining mark: the hello in front of the broken byte was not acted on.
    EXPECT_EQ(fx.srv->work->queued(), 0u);
    EXPECT_FALSE(c.ss->joining);
  }
}

TEST(Join, InputsMoveTheCarAndAckOnlyKnownTicks) {
  fixture fx;
  client c = fx.join("ana");
  // A few ticks, so that the car has passed into the last published view, which carAt reads.
  for (int i = 0; i < 3; ++i) fx.tick();
  const std::uint32_t car = c.ss->avatar;
  // Returns -1 when the car is not in the view. The check on x0 catches that, so the distance
  // below is not measured from a missing car.
  auto carAt = [&] {
    for (const auto& v : fx.srv->last->cars)
      if (v.ID == car) return v.State.X;
    return -1.0;
  };
  const double x0 = carAt();
  ASSERT_GE(x0, 0);
  std::uint32_t seq = 0;
  for (int i = 0; i < 30; ++i) {
    // The first four bytes take the sequence number and the next four the acknowledged tick, both
    // copied in below; the rest stays the same for each input.
    std::vector<std::uint8_t> body = {0, 0, 0, 0, 0, 0, 0, 0, 1, 127, 0, 0};
    ++seq;
    std::memcpy(body.data(), &seq, 4);
    const std::uint32_t ack = i == 0 ? fx.srv->tick + 100 : fx.srv->tick;  // the first acks a future tick
    std::memcpy(body.data() + 4, &ack, 4);
    const transport::Message m{transport::TypeInput, body};
    fx.send(c, std::span(&m, 1));
    // About one tick's time at 30 ticks a second, so the clock keeps pace with the ticks.
    fx.clock.advance(std::chrono::milliseconds(33));
    fx.tick();
    if (i == 0) {
      // The acknowledgement of a tick that has not happened yet is dropped and acked stays 0.
      // Later inputs name the current tick and raise it.
      EXPECT_EQ(c.ss->acked, 0u);
    }
  }
  EXPECT_GT(carAt(), x0 + 1);
  EXPECT_GT(c.ss->acked, 0u);
}

}  // namespace
