#include "bot/support/standin.h"

#include "net/support/echo.h"
#include "wire/input.h"
#include "wire/snapshot.h"

namespace bottest {
namespace {

using namespace std::chrono_literals;

void reply(net::Conn& c, transport::Endpoint& ep, const kiv::city::CityReliable& msg) {
  (void)ep.SendReliable(msg.SerializeAsString());
  (void)c.write(ep.Build(base::Steady::now()));
}

}  // namespace

StandIn::StandIn() {
  auto l = net::Listener::listen(*net::resolveUdp("127.0.0.1:0"), nettest::testCert());
  if (l) listener = std::move(*l);
}

void StandIn::start() {
  thread = std::jthread([this](std::stop_token stop) { serve(stop); });
}

void StandIn::stop() {
  thread.request_stop();
  thread.join();
}

void StandIn::serve(std::stop_token stop) {
  auto c = listener->accept(stop);
  if (!c || !(*c)->handshake(base::Steady::now() + 5s, stop)) return;
  auto& conn = **c;
  std::stop_callback onStop(stop, [&] { conn.close(); });
  transport::Endpoint ep(base::Steady::now());
  std::vector<std::uint8_t> buf(2048), body;
  wire::Table sent;
  std::uint32_t tick = 100;
  for (;;) {
    auto n = conn.read(buf);
    if (!n) return;
    auto got = ep.Receive(base::Steady::now(), {buf.data(), *n});
    if (!got) return;
    for (auto payload : got->Reliable) {
      kiv::city::CityReliable msg;
      if (!msg.ParseFromArray(payload.data(), static_cast<int>(payload.size())) || !msg.has_hello()) continue;
      hello = msg.hello();
      kiv::city::CityReliable out;
      if (!rejectWith.empty()) {
        out.mutable_reject()->set_reason(rejectWith);
        reply(conn, ep, out);
        conn.close();
        return;
      }
      out.mutable_welcome()->set_entity_id(7);
      out.mutable_welcome()->set_tick_rate(30);
      reply(conn, ep, out);
      kiv::city::CityReliable notice;
      notice.mutable_job()->set_notice("hello there");
      reply(conn, ep, notice);
    }
    for (const auto& m : got->Unreliable) {
      if (m.Type != transport::TypeInput) continue;
      auto in = wire::DecodeInput(m.Data);
      if (!in) continue;
      wire::Slotted others[2];
      others[0].ID = 500 + tick % 3;  // three distinct ids over time
      others[0].Kind = wire::KindCar;
      others[1].Slot = 1;
      others[1].ID = 900;
      others[1].Kind = wire::KindPerson;
      wire::Snapshot s;
      s.Tick = ++tick;
      s.AckInput = in->Newest;
      s.Own.ID = 7;
      s.Own.X = 12.5;
      s.Own.Y = -3.25;
      s.Own.Cash = 250;
      s.Own.Health = 200;
      s.Entities = others;
      auto snap = wire::EncodeSnapshot(body, s, nullptr, sent);
      transport::Message msg{transport::TypeSnapshot, snap};
      (void)conn.write(ep.Build(base::Steady::now(), std::span(&msg, 1)));
    }
  }
}

}  // namespace bottest
