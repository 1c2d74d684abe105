// A stand-in for the city server on loopback (the DTLS listener and the reliability layer, a
// toy world), for the bot's tests.
//
// Each connection is one player: its hello is answered with a reject when rejectWith is set
// (or the name is rejectName), with nothing at all when silent, else with a welcome and the
// notice "hello there". Then every input datagram moves the player and is answered with a
// snapshot acknowledging it. The player starts in car 7 at (12.5, -3.25) with 250 cash and
// 200 health; throttle and steer drive it (up to 6 blocks/s, 3 rad/s at full, coasting to a
// stop after), use gets out (the body is 8, car 7 stays where it was left) or back in near
// car 7, and each attack press adds 10 cash 0.3 s later. The snapshot shows car 501 (model 3) at (40, -3.25) and person
// 900 at the origin. A "say" message is answered with a "heard" of the same text from entity 7.
// The players are served on the listener's I/O threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "net/udp.h"
#include "pb/city.pb.h"
#include "transport/endpoint.h"

namespace bottest {

struct StandIn {
  std::unique_ptr<net::Listener> listener;
  std::string rejectWith;
  std::string rejectName;
  bool silent = false;

  StandIn();
  ~StandIn();
  void start();
  std::string addr() const { return address_; }
  // Closes every player and ends the listener's threads.
  void stop();
  // The first hello received.
  kiv::city::CityHello hello() const;

 private:
  struct Acceptor;
  struct Player;

  std::string address_;
  mutable std::mutex mu_;
  kiv::city::CityHello hello_;
  bool heard_ = false;
};

}  // namespace bottest
