// A stand-in for the city server on loopback (the DTLS listener and the reliability layer,
// no game), for the bot's tests.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "net/udp.h"
#include "pb/city.pb.h"
#include "transport/endpoint.h"

namespace bottest {

// Answers the hello with a reject when rejectWith is set, else with a welcome, a notice and
// then one snapshot per input datagram, acknowledging the newest input.
struct StandIn {
  std::unique_ptr<net::Listener> listener;
  std::jthread thread;
  kiv::city::CityHello hello;
  std::string rejectWith;

  StandIn();
  void start();
  std::string addr() const { return listener->address().text(); }
  void stop();

 private:
  void serve(std::stop_token stop);
};

}  // namespace bottest
