/*
 * Plays the server's side of a connection, just enough of it for a bot to be tested without the
 * game. start gives the listener an Acceptor, which makes one Player for each connection. A Player
 * answers the hello with a welcome and a notice, or a reject, and from then on answers each input
 * message it can decode with a snapshot of a tiny world. That work happens on the I/O thread, so
 * the switches that change the answers must be set before start, while the stored hello is guarded
 * by a mutex. stop destroys the listener, so start can't follow it.
 */
#include "bot/support/standin.h"

#include <cmath>

#include "net/support/echo.h"
#include "wire/input.h"
#include "wire/quant.h"
#include "wire/snapshot.h"

namespace bottest {
namespace {

using namespace std::chrono_literals;

// The world moves by one dt for each new input and not by the clock, so a bot that sends nothing
// stands still. Speeds are per second: 30 inputs at full steer turn 3 radians.
constexpr double runSpeed = 6, turnRate = 3, dt = 1.0 / 30;
// Speed follows the throttle by this share per input, so the player coasts after letting go.
constexpr double grip = 0.2;
// An attack's cash arrives this much later, as a money job's would.
constexpr auto cashDelay = 300ms;
// The player's own identifier is the first while driving and the second on foot.
constexpr std::uint32_t carID = 7, bodyID = 8;

void reply(net::Peer& p, transport::Endpoint& ep, const kiv::city::CityReliable& msg) {
  (void)ep.SendReliable(msg.SerializeAsString());
  (void)p.write(ep.Build(base::Steady::now()));
}

// Slots must differ within one snapshot; the caller picks them. Positions are stored in the wire's
// quantised form.
wire::Slotted entity(std::uint8_t slot, std::uint32_t id, std::uint8_t kind, std::uint8_t model, double x, double y) {
  wire::Slotted e;
  e.Slot = slot;
  e.ID = id;
  e.Kind = kind;
  e.Model = model;
  e.X = wire::QuantPos(x);
  e.Y = wire::QuantPos(y);
  return e;
}

}  // namespace

// One player's connection, on its I/O thread.
struct StandIn::Player : net::Receiver {
  StandIn* s = nullptr;
  std::shared_ptr<net::Peer> peer;
  transport::Endpoint ep{base::Steady::now()};
  std::vector<std::uint8_t> body;
  wire::Table sent;
  std::uint32_t tick = 100;
  wire::Own own;
  // Where the car was left. It follows the player while driving and stays put once the player gets
  // out.
  double carX = 0, carY = 0, speed = 0;
  // used and attacked hold the buttons of the previous input, so that holding one down acts only
  // once.
  bool welcomed = false, used = false, attacked = false;
  // The times at which attacks still waiting to be paid fall due.
  std::vector<base::TimePoint> paydays;
  // The newest input already applied. Starting from 0 means that an input numbered 0 is never
  // applied.
  std::uint32_t lastInput = 0;

  Player(StandIn* st, std::shared_ptr<net::Peer> p) : s(st), peer(std::move(p)) {
    own.ID = carID;
    own.X = 12.5;
    own.Y = -3.25;
    own.Cash = 250;
    own.Health = 200;
    carX = own.X, carY = own.Y;
  }
  void closed() override {}
  void received(std::span<const std::uint8_t> d) override {
    auto got = ep.Receive(base::Steady::now(), d);
    if (!got) return;
    for (auto payload : got->Reliable) {
      kiv::city::CityReliable msg;
      if (!msg.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) continue;
      // Echoed back as heard, from the player's own car, whether or not a hello has come before.
      if (msg.has_say()) {
        kiv::city::CityReliable out;
        out.mutable_heard()->set_entity_id(carID);
        out.mutable_heard()->set_text(msg.say().text());
        reply(*peer, ep, out);
      }
      if (!msg.has_hello()) continue;
      {
        std::lock_guard lock(s->mu_);
        // Only the first hello is kept, so with several clients hello() returns that of whichever
        // came first.
        if (!s->heard_) s->hello_ = msg.hello();
        s->heard_ = true;
      }
      // The hello is recorded all the same; the bot just never gets an answer and runs into its
      // own time limit.
      if (s->silent) continue;
      kiv::city::CityReliable out;
      // rejectWith turns everybody away and supplies the reason. rejectName turns away one client
      // by name, and the reason is then "not you".
      if (!s->rejectWith.empty() || (!s->rejectName.empty() && msg.hello().name() == s->rejectName)) {
        out.mutable_reject()->set_reason(s->rejectWith.empty() ? "not you" : s->rejectWith);
        reply(*peer, ep, out);
        peer->close();
        return;
      }
      out.mutable_welcome()->set_entity_id(carID);
      out.mutable_welcome()->set_tick_rate(30);
      auto* branch = out.mutable_welcome()->add_branches();  // on the road ahead of the car
      branch->set_x(20);
      branch->set_y(-3.25);
      branch->set_bank("citybank");
      reply(*peer, ep, out);
      // Sent as a message of its own, so a welcomed bot counts two reliable messages.
      kiv::city::CityReliable notice;
      notice.mutable_job()->set_notice("hello there");
      reply(*peer, ep, notice);
      welcomed = true;
    }
    // Inputs that arrive before the welcome are dropped without a snapshot.
    if (!welcomed) return;
    for (const auto& m : got->Unreliable) {
      if (m.Type != transport::TypeInput) continue;
      auto in = wire::DecodeInput(m.Data);
      if (!in) continue;
      // Each new input in order, oldest first.
      for (std::size_t k = in->Inputs.size(); k-- > 0;) {
        const std::uint32_t seq = in->Newest - static_cast<std::uint32_t>(k);
        // Messages may repeat earlier inputs; applying one twice would move the player twice.
        if (seq <= lastInput) continue;
        lastInput = seq;
        const wire::Input& i = in->Inputs[k];
        own.H += i.Steer / 127.0 * turnRate * dt;
        // From a standstill at full throttle the speed goes 0, 1.2, 2.16 and on towards 6.
        speed += (i.Throttle / 127.0 * runSpeed - speed) * grip;
        own.X += std::cos(own.H) * speed * dt;
        own.Y += std::sin(own.H) * speed * dt;
        if (!own.OnFoot) carX = own.X, carY = own.Y;
        // Acts on the press and not while the button is held. Getting out works anywhere, getting
        // in only less than 2 blocks from the car.
        if (i.Use && !used && (!own.OnFoot || std::hypot(own.X - carX, own.Y - carY) < 2)) {
          own.OnFoot = !own.OnFoot;
          own.ID = own.OnFoot ? bodyID : carID;
        }
        if (i.Attack && !attacked) paydays.push_back(base::Steady::now() + cashDelay);
        used = i.Use;
        attacked = i.Attack;
      }
      // Payments are looked at only when an input message arrives, so the cash appears in the
      // first snapshot after its delay. erase returns the next entry, which is why the iterator
      // moves on only in the other branch.
      const base::TimePoint now = base::Steady::now();
      for (auto it = paydays.begin(); it != paydays.end();) {
        if (*it > now) {
          ++it;
          continue;
        }
        own.Cash += 10;
        it = paydays.erase(it);
      }
      std::vector<wire::Slotted> others = {entity(0, 501, wire::KindCar, 3, 40, -3.25),
                                           entity(1, 900, wire::KindPerson, 0, 0, 0)};
      // On foot the parked car becomes an entity that others can see, under the identifier it had
      // as the player. While driving it is already in Own.
      if (own.OnFoot) others.push_back(entity(2, carID, wire::KindCar, 0, carX, carY));
      // Hides the member s, the StandIn, until the end of this block.
      wire::Snapshot s;
      s.Tick = ++tick;
      s.AckInput = in->Newest;
      s.Own = own;
      s.Entities = others;
      auto snap = wire::EncodeSnapshot(body, s, nullptr, sent);
      transport::Message msg{transport::TypeSnapshot, snap};
      (void)peer->write(ep.Build(base::Steady::now(), std::span(&msg, 1)));
    }
  }
};

struct StandIn::Acceptor : net::Acceptor {
  StandIn* s = nullptr;
  net::Listener* listener = nullptr;  // still there while the listener's destructor closes peers
  std::shared_ptr<net::Receiver> opened(const std::shared_ptr<net::Peer>& p, unsigned) override {
    // Called as soon as the connection opens. It is separate from the Player's welcomed flag,
    // which waits for an accepted hello.
    p->welcomed();
    return std::make_shared<Player>(s, p);
  }
  void failed(const net::Address&, const base::Error&) override {}
  void batchDone(unsigned) override { listener->flush(); }
};

StandIn::StandIn() {
  auto l = net::Listener::listen(*net::resolveUdp("127.0.0.1:0"), nettest::testCert());
  if (!l) return;
  listener = std::move(*l);
  address_ = listener->address().text();
}

// Tests often call stop themselves first; the second reset then finds a null pointer and does
// nothing.
StandIn::~StandIn() { stop(); }

void StandIn::start() {
  auto a = std::make_shared<Acceptor>();
  a->s = this;
  a->listener = listener.get();
  listener->start(a);
}

void StandIn::stop() { listener.reset(); }

// Returns a copy made under the lock, so the caller can read it while the I/O thread goes on.
kiv::city::CityHello StandIn::hello() const {
  std::lock_guard lock(mu_);
  return hello_;
}

}  // namespace bottest
