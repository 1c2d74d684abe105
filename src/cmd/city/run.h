// The program's start-up: load everything in one fixed order, open the listener, build the
// server and run the tick loop until the run is cancelled.
//
// Any failure while starting is returned as one error, which main logs once as "city server
// stopped". A cancelled run (interrupt, terminate, or the end of standard input with
// -stdin-parent) returns no error. The development token and the city secret are never
// logged and never part of an error.
#pragma once
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "city/server.h"

namespace net {
class Listener;
}

namespace cmd {

struct options {
  bool stdinParent = false;
  std::int64_t maxPlayers = 0;
  std::string economy, police, jobs, tutorial, campaign, phrases, weapons, gangs;
  std::string meta;
  std::string citySecret;
  std::string ledger;
  city::VoiceServer voice;
};

base::Result<void> run(const std::string& mapDir, const std::string& cfgPath, const std::string& vehiclesDir,
                       const std::string& personPath, const std::string& combatPath, const std::string& addr,
                       const std::string& certOut, const std::string& devToken, const options& opts, base::Logger log);

// Accepts connections until the run is cancelled; each gets a handshake of its own, then
// becomes that connection's reader.
void acceptLoop(std::stop_token stop, net::Listener& listener, city::Server& srv, base::Duration handshake,
                base::Logger log);

}  // namespace cmd
