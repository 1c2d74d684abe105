// The offline story campaign (campaign.json, given with -campaign): an ordered list of
// missions, each a job given at a phone of a gang, with briefing lines before it, lines after
// it and an ending after the last one. A player's progress is the ledger record
// "campaign:<player>" holding {"step":n}, the index of the next mission.
//
// The file is decoded with the data-file rules and not validated beyond having missions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "city/jobs.h"

namespace city {

struct Mission {
  std::string Gang;  // the mission is given at the nearest phone of this gang
  std::vector<std::string> Briefing;
  JobKind Job;  // its giver and gangs are not read
  std::vector<std::string> After;
};

struct Campaign {
  std::vector<Mission> Missions;
  std::vector<std::string> Ending;
};

constexpr auto jsonFields(base::json::Tag<Mission>) {
  using base::json::field;
  return std::tuple{field("gang", &Mission::Gang), field("briefing", &Mission::Briefing), field("job", &Mission::Job),
                    field("after", &Mission::After)};
}
constexpr auto jsonFields(base::json::Tag<Campaign>) {
  using base::json::field;
  return std::tuple{field("missions", &Campaign::Missions), field("ending", &Campaign::Ending)};
}

// The stored progress record.
struct campaignRec {
  std::int64_t step = 0;
};
constexpr auto jsonFields(base::json::Tag<campaignRec>) {
  using base::json::field;
  return std::tuple{field("step", &campaignRec::step)};
}

inline std::string campaignKey(std::string_view player) { return "campaign:" + std::string(player); }

// What the hello job (or a later read) found in the record. ok is false when the read failed:
// the step is then unknown and must be read again before a mission is offered.
struct campaignRead {
  std::int64_t step = 0;
  std::string raw;
  bool ok = true;
};

// A session's campaign play.
struct campaignSeat {
  bool campaign = false;        // the player takes part
  std::int64_t campStep = 0;    // index of the current mission
  std::string campRaw;          // the record's value as last read or written
  std::int64_t campPhone = -1;  // the current mission's phone; -1: not chosen
  bool told = false;            // the client heard where the mission is since the phone was last reset
  bool stale = false;           // the stored step is unknown: read it before the next offer
  bool reading = false;         // that read is in flight
  bool paying = false;          // a mission's pay and progress entry awaits its outcome
};

// Reads the campaign file; "read campaign: ...", "parse campaign: ..." or
// "campaign: no missions".
base::Result<Campaign> LoadCampaign(const std::string& path);

}  // namespace city
