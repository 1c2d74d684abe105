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
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "city/server.h"

namespace cmd {

struct options {
  bool stdinParent = false;
  std::int64_t maxPlayers = 0;
  std::string economy, police, jobs, tutorial, campaign, phrases, weapons, gangs;
  std::string meta;
  std::string citySecret;
  std::string ledger;
  city::VoiceServer voice;
  std::int64_t ioThreads = 2;
  std::int64_t pendingPerAddress = 64;
};

base::Result<void> run(const std::string& mapDir, const std::string& cfgPath, const std::string& vehiclesDir,
                       const std::string& personPath, const std::string& combatPath, const std::string& addr,
                       const std::string& certOut, const std::string& devToken, const options& opts, base::Logger log);

}  // namespace cmd
