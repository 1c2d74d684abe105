/*
 * Feeds LoadJobs a jobs file and a tutorial file and checks the records that come back, first with
 * small temporary files, then with the data the game ships. The small files separate what stops a
 * load, such as an unreadable file, broken JSON or a value of the wrong type, from what passes
 * through as it stands, such as unknown words, negative numbers and duplicate ids. Because the
 * loader lets those through, the tests on the shipped data hold the consistency rules themselves:
 * they compare the jobs with the goals, gangs, vehicle models and map places they refer to.
 */
#include "city/jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "city/gangs.h"
#include "city/temp_file.h"

namespace {

using citytest::writeTemp;

// Each row sets one bad file beside a good one, except "jobs first", where both are bad and the
// error must name the jobs file: that pins which failure is reported. The good files hold just {},
// so neither file has a required key.
TEST(Jobs, Errors) {
  std::string goodJobs = writeTemp("jobs.json", "{}");
  std::string goodTutorial = writeTemp("tutorial.json", "{}");
  std::string badJobs = writeTemp("bad-jobs.json", R"({"jobs": {"id": "courier"}})");
  std::string badTutorial = writeTemp("bad-tutorial.json", R"({"reward": 10.5})");
  std::string missing = "/nonexistent/jobs.json";
  struct Case {
    const char* name;
    std::string jobs, tutorial;
    std::string want;  // the start of the error
  };
  // The read errors are compared up to the reason that follows. Rows that call writeTemp in place
  // keep no copy of the path, so they expect just "parse ".
  const Case cases[] = {
      {"jobs missing", missing, goodTutorial, "read " + missing + ": open " + missing + ": "},
      {"tutorial missing", goodJobs, missing, "read " + missing + ": open " + missing + ": "},
      {"jobs first", missing, badTutorial, "read " + missing + ": "},
      {"jobs not a list", badJobs, goodTutorial, "parse " + badJobs + ": json: "},
      {"fractional reward", goodJobs, badTutorial, "parse " + badTutorial + ": json: "},
      {"jobs not json", writeTemp("broken.json", "{\"jobs\": ["), goodTutorial, "parse "},
      {"text for a flag", writeTemp("flag.json", R"({"jobs": [{"legal": "yes"}]})"), goodTutorial, "parse "},
      {"fractional count", writeTemp("count.json", R"({"jobs": [{"count": 2.5}]})"), goodTutorial, "parse "},
      {"taxi as text", writeTemp("taxi.json", R"({"taxi": "on"})"), goodTutorial, "parse "},
      {"step as text", goodJobs, writeTemp("steps.json", R"({"steps": ["drive_to"]})"), "parse "},
  };
  for (const auto& c : cases) {
    auto r = city::LoadJobs(c.jobs, c.tutorial);
    ASSERT_FALSE(r) << c.name;
    // rfind from position 0 matches at the very start or not at all, so this is a starts-with
    // test; a miss gives npos, which is not 0.
    EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << c.name << ": " << r.error().text();
  }
}

TEST(Jobs, NothingValidated) {
  // Job "a" has min_dist 50 above max_dist 10 and a count of -3, and still loads. Job "b" spells
  // its keys ID, GIVER and Pay_Base and must fill the usual fields, so letter case in keys does
  // not matter.
  auto r = city::LoadJobs(writeTemp("odd.json", R"({"jobs": [
      {"id": "a", "giver": "nowhere", "goal": "fly", "count": -3, "min_dist": 50, "max_dist": 10},
      {"ID": "b", "GIVER": "post", "Pay_Base": 40, "in": "Old Town", "gangs": [""]},
      {"id": "a"}],
      "giver_radius": -1})"),
                          writeTemp("odd-tutorial.json", R"({"reward": -5, "steps": [{"kind": "dance"}, {}]})"));
  ASSERT_TRUE(r) << r.error().text();
  const auto& jobs = r->Jobs;
  ASSERT_EQ(jobs.Jobs.size(), 3u);
  // File order is kept, duplicates and all.
  EXPECT_EQ(jobs.Jobs[0].ID, "a");
  EXPECT_EQ(jobs.Jobs[0].Count, -3);
  EXPECT_EQ(jobs.Jobs[1].ID, "b");
  EXPECT_EQ(jobs.Jobs[1].Giver, "post");
  EXPECT_EQ(jobs.Jobs[1].PayBase, 40);
  // A list holding one empty name stays a list of one and is not reduced to an empty list.
  EXPECT_EQ(jobs.Jobs[1].Gangs, std::vector<std::string>{""});
  EXPECT_EQ(jobs.Jobs[1].In, "Old Town");
  EXPECT_EQ(jobs.Jobs[2].ID, "a");
  EXPECT_EQ(jobs.GiverRadius, -1);
  EXPECT_EQ(r->Tutorial.Reward, -5);
  // The empty object {} still counts as a step, with an empty kind.
  ASSERT_EQ(r->Tutorial.Steps.size(), 2u);
  EXPECT_EQ(r->Tutorial.Steps[0].Kind, "dance");
  EXPECT_TRUE(r->Tutorial.Steps[1].Kind.empty());
}

// Presence is what counts for the two optional blocks: a missing key and null both leave a block
// unset, while {} sets it with no values given.
TEST(Jobs, TaxiAndBusBlocks) {
  std::string tutorial = writeTemp("t.json", "{}");
  struct Case {
    const char* name;
    const char* text;
    bool taxi, bus;
  };
  const Case cases[] = {
      {"absent", "{}", false, false},
      {"null", R"({"taxi": null, "bus": null})", false, false},
      {"empty blocks are present", R"({"taxi": {}, "Bus": {}})", true, true},
      {"taxi only", R"({"taxi": {"model": "taxi", "job": "taxi", "hailers": 2}})", true, false},
  };
  for (const auto& c : cases) {
    auto r = city::LoadJobs(writeTemp("blocks.json", c.text), tutorial);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->Jobs.Taxi.has_value(), c.taxi) << c.name;
    EXPECT_EQ(r->Jobs.Bus.has_value(), c.bus) << c.name;
  }
}

TEST(Jobs, Givers) {
  // Lists of different lengths tell the lists apart.
  city::Places places;
  places.Post.resize(1);
  places.Phones.resize(2);
  places.Banks.resize(3);
  places.Hospitals.resize(4);
  places.Fire.resize(5);
  // No giver name leads to this list or the next. Their sizes would give a wrong match away:
  // "police" must yield 1, the post offices, not 6.
  places.Police.resize(6);
  places.Workshops.resize(7);
  struct Case {
    const char* giver;
    std::size_t want;
  };
  const Case cases[] = {{"post", 1},
                        {"phones", 2},
                        {"banks", 3},
                        {"hospitals", 4},
                        {"fire", 5},
                        // Any other name is the post offices; the names match exactly.
                        {"", 1},
                        {"Phones", 1},
                        {"police", 1},
                        {"fire ", 1}};
  for (const auto& c : cases) EXPECT_EQ(city::givers(places, c.giver).size(), c.want) << '"' << c.giver << '"';
  // BundledFiles uses this list to decide which giver names a job may have, because givers()
  // itself accepts any name.
  std::vector<std::string_view> order(city::jobGivers.begin(), city::jobGivers.end());
  EXPECT_EQ(order, (std::vector<std::string_view>{"post", "phones", "banks", "hospitals", "fire"}));
}

// Keeps the order in which the value iterates its keys; sorting them would hide what
// KeysInRecordOrder compares.
std::vector<std::string> keysOf(const base::json::Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Default records are enough, as fields at their defaults are written too, even an unset taxi or
// bus. A field added to or moved within a record must be entered here at the same position.
TEST(Jobs, KeysInRecordOrder) {
  using base::json::toValue;
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keysOf(toValue(city::JobRules{})), (Keys{"giver_radius", "target_radius", "target_max_speed",
                                                     "giver_cooldown", "spawn_radius", "jobs", "taxi", "bus"}));
  EXPECT_EQ(keysOf(toValue(city::JobKind{})),
            (Keys{"id",       "giver",         "legal",          "min_dist", "max_dist", "time_base", "time_per_block",
                  "pay_base", "pay_per_block", "contraband",     "text",     "goal",     "target",    "gangs",
                  "count",    "no_wanted",     "min_durability", "bonus",    "in",       "wanted",    "vehicle"}));
  EXPECT_EQ(keysOf(toValue(city::TaxiRules{})),
            (Keys{"model", "job", "hail_radius", "hail_min_dist", "hailers", "hail_time", "pickup_radius",
                  "pickup_speed", "pickup_time", "tip_speed", "tip_share", "damage_penalty", "npc_stop_share",
                  "npc_stop_radius", "npc_stop_time"}));
  EXPECT_EQ(keysOf(toValue(city::BusRules{})),
            (Keys{"model", "stop_radius", "stop_speed", "stop_time", "board_radius", "alight_share", "min_ride",
                  "fare_base", "fare_per_block", "wait_center", "wait_edge", "center_radius", "wait_time",
                  "npc_stop_time", "npc_alight_max"}));
  EXPECT_EQ(keysOf(toValue(city::Tutorial{})), (Keys{"reward", "steps"}));
  EXPECT_EQ(keysOf(toValue(city::TutorialStep{})), (Keys{"kind", "text", "min_dist", "max_dist", "wanted"}));
}

// Every value of file is in again at the same place.
void expectCovers(const nlohmann::json& file, const nlohmann::json& again, const std::string& where) {
  // Objects are compared one way: again may hold more keys than file, but none fewer. Lists must
  // match in length and item by item. The where text grows on the way down, so a deep failure ends
  // like ".jobs[2].pay_base".
  if (file.is_object() && again.is_object()) {
    for (const auto& [key, value] : file.items()) {
      // A failed assertion leaves just this call: the rest of this object is skipped and the
      // callers carry on. Without it, at() would throw on the missing key.
      ASSERT_TRUE(again.contains(key)) << where << "." << key;
      expectCovers(value, again.at(key), where + "." + key);
    }
  } else if (file.is_array() && again.is_array() && file.size() == again.size()) {
    for (std::size_t i = 0; i < file.size(); ++i)
      expectCovers(file[i], again[i], where + "[" + std::to_string(i) + "]");
  } else {
    // Plain values arrive here, and so do lists of different length or an object set against a
    // list, which then differ as wholes. Numbers compare by value, so 40 equals 40.0.
    EXPECT_EQ(file, again) << where;
  }
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

TEST(Jobs, BundledFiles) {
  std::string jobsPath = std::string(CITY_SOURCE_DIR) + "/data/jobs.json";
  std::string tutorialPath = std::string(CITY_SOURCE_DIR) + "/data/tutorial.json";
  auto r = city::LoadJobs(jobsPath, tutorialPath);
  ASSERT_TRUE(r) << r.error().text();
  // Every key of the files is one the records read: what a file says comes back when the
  // records are encoded again (keys a file leaves out come back as zeros).
  for (const auto& [path, encoded] :
       {std::pair{jobsPath, base::json::encode(r->Jobs)}, std::pair{tutorialPath, base::json::encode(r->Tutorial)}}) {
    auto text = base::readFile(path);
    ASSERT_TRUE(text) << path;
    // Keys are looked up exactly, so one in another letter case fails here although the loader
    // takes it.
    expectCovers(nlohmann::json::parse(*text), nlohmann::json::parse(encoded), path);
  }

  const auto& jobs = r->Jobs;
  auto gangs = city::LoadGangs(std::string(CITY_SOURCE_DIR) + "/data/gangs.json");
  ASSERT_TRUE(gangs) << gangs.error().text();
  std::vector<std::string> models;
  auto index = base::readFile(std::string(CITY_SOURCE_DIR) + "/data/vehicles/index.json");
  ASSERT_TRUE(index);
  auto doc = nlohmann::json::parse(*index);
  for (const auto& m : doc.at("models")) models.push_back(m);
  // LoadJobs takes any text as a goal, so a misspelt one shows up against this list. A new goal in
  // the jobs file must be added here, and a new target to the list below.
  const std::vector<std::string> goals = {"taxi",      "fire",          "ambulance",       "burgle",
                                          "rob_till",  "rob_collector", "guard_collector", "escape",
                                          "steal_car", "wreck_car",     "hit_rivals",      "deliver"};
  const std::vector<std::string> targets = {"", "water", "garage", "own_district", "enemy_district"};
  std::vector<std::string> ids;
  for (const auto& k : jobs.Jobs) {
    // ids holds just the jobs before this one, so the check must come before the push.
    EXPECT_FALSE(contains(ids, k.ID)) << "duplicate " << k.ID;
    ids.push_back(k.ID);
    EXPECT_TRUE(contains(goals, k.Goal)) << k.ID;
    EXPECT_TRUE(contains(targets, k.Target)) << k.ID;
    EXPECT_FALSE(k.Text.empty()) << k.ID;
    EXPECT_LE(k.MinDist, k.MaxDist) << k.ID;
    // A kind no giver offers is only reached through the taxi block.
    if (k.Giver.empty()) {
      EXPECT_EQ(k.Goal, "taxi") << k.ID;
    } else {
      EXPECT_THAT(city::jobGivers, testing::Contains(k.Giver)) << k.ID;
    }
    for (const auto& g : k.Gangs) EXPECT_TRUE(gangs->List.contains(g)) << k.ID << " " << g;
    if (!k.Vehicle.empty()) {
      EXPECT_TRUE(contains(models, k.Vehicle)) << k.ID;
      EXPECT_TRUE(k.Goal == "fire" || k.Goal == "ambulance") << k.ID;
    }
    // Rivals and enemy districts need the job's gang to have an enemy.
    if (k.Goal == "hit_rivals" || k.Target == "enemy_district") {
      // With no gangs the loop below would check nothing and pass, so an empty list is a failure
      // in itself.
      ASSERT_FALSE(k.Gangs.empty()) << k.ID;
      for (const auto& g : k.Gangs) EXPECT_FALSE(gangs->List.at(g).Enemy.empty()) << k.ID << " " << g;
    }
  }
  // Both blocks are dereferenced below, so the test ends here if either is absent.
  ASSERT_TRUE(jobs.Taxi);
  ASSERT_TRUE(jobs.Bus);
  EXPECT_TRUE(contains(models, jobs.Taxi->Model));
  EXPECT_TRUE(contains(models, jobs.Bus->Model));
  // The search runs from the back, so among duplicate ids the last job would be taken.
  auto fare = std::find_if(jobs.Jobs.rbegin(), jobs.Jobs.rend(), [&](const auto& k) { return k.ID == jobs.Taxi->Job; });
  ASSERT_NE(fare, jobs.Jobs.rend());
  EXPECT_EQ(fare->Goal, "taxi");

  const auto& tut = r->Tutorial;
  EXPECT_GT(tut.Reward, 0);
  ASSERT_FALSE(tut.Steps.empty());
  const std::vector<std::string> stepKinds = {"drive_to", "enter_car", "punch", "rob", "escape"};
  for (const auto& s : tut.Steps) {
    EXPECT_TRUE(contains(stepKinds, s.Kind)) << s.Kind;
    EXPECT_FALSE(s.Text.empty()) << s.Kind;
    if (s.Kind == "escape") {
      EXPECT_GT(s.Wanted, 0);
    }
  }
}

// What only the map can confirm: a kind whose givers or district the map lacks is never
// offered or never gets its own target, and nothing says so at start.
TEST(Jobs, BundledFileFitsTheBundledMap) {
  std::string mapDir = std::string(CITY_SOURCE_DIR) + "/data/map";
  // Without a built map there is nothing to compare: the test returns here and is reported as
  // skipped, not failed.
  if (!std::filesystem::exists(mapDir + "/manifest.json")) GTEST_SKIP() << "the build writes " << mapDir;
  auto places = city::LoadPlaces(mapDir);
  ASSERT_TRUE(places) << places.error().text();
  ASSERT_TRUE(places->Districts);
  auto r = city::LoadJobs(std::string(CITY_SOURCE_DIR) + "/data/jobs.json",
                          std::string(CITY_SOURCE_DIR) + "/data/tutorial.json");
  ASSERT_TRUE(r) << r.error().text();
  for (const auto& k : r->Jobs.Jobs) {
    // An empty giver must be left out, since givers() answers it with the post offices, a list the
    // job does not refer to. A misspelt name falls back the same way, which is why BundledFiles
    // checks the names.
    if (!k.Giver.empty()) {
      EXPECT_FALSE(city::givers(*places, k.Giver).empty()) << k.ID;
    }
    if (!k.In.empty()) {
      EXPECT_THAT(places->Districts->Names, testing::Contains(k.In)) << k.ID;
    }
  }
  EXPECT_FALSE(places->Addresses.empty());
  EXPECT_FALSE(places->Stops.empty());
}

}  // namespace
