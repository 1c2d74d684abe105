// Rules: every rule set the start-up loaded, handed to the server in one record.
//
// The members stand in the order the start-up loads them; each is read-only once the server
// is built. A feature whose optional file was absent finds its member empty and stays off.
#pragma once
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "city/banks.h"
#include "city/campaign.h"
#include "city/collector.h"
#include "city/economy.h"
#include "city/gangs.h"
#include "city/jobs.h"
#include "city/metro.h"
#include "city/places.h"
#include "city/police_rules.h"
#include "city/race.h"
#include "city/tour.h"
#include "sim/combat.h"
#include "sim/person.h"
#include "sim/vehicles.h"
#include "sim/weapons.h"

namespace city {

// English text → Russian text.
using wordTable = std::unordered_map<std::string, std::string>;

struct Rules {
  sim::Vehicles Vehicles;
  sim::PersonParams Person;
  sim::Combat Combat;
  city::Places Places;
  city::Economy Economy;
  PoliceRules Police;
  JobRules Jobs;
  city::Tutorial Tutorial;
  std::vector<std::string> Phrases;
  sim::Weapons Weapons;
  city::Gangs Gangs;
  wordTable Words;                           // empty without i18n/ru.json
  std::optional<city::Tour> Tour;            // none without tour.json
  std::optional<MetroRules> Metro;           // none without metro.json
  std::optional<city::Banks> Banks;          // none without banks.json
  std::optional<city::Collector> Collector;  // none without collector.json
  std::optional<RaceRules> Race;             // none without race.json
  std::optional<city::Campaign> Campaign;    // none without -campaign
};

}  // namespace city
