// Server: the whole game state of one process, and session, one connected client.
//
// One thread, the tick loop, owns both records: it alone reads or writes them, except that
// - a connection's reader (session.h), on the network's I/O thread, fills its own session
//   before announcing it and afterwards touches only the event queue and the atomic
//   received-bytes counter;
// - money jobs read the bank, the rule sets and fields of a session that no longer change
//   (the hello), and hand every change back as a completion through the event queue;
// - inside a tick the zone tasks and the snapshot encoders run in parallel, each on its own
//   zone or sessions, and are joined before the tick goes on.
// Sessions are shared pointers: events and completions may outlive a session's membership,
// and "connected" means present in `sessions`. Nothing the server owns is freed before exit.
//
// The methods are defined feature by feature: server.cpp (building, the tick loop and its
// order, the event drain), session.cpp (readers, drop, reject, sending), join.cpp (dispatch
// and joining), spawn.cpp (identifiers and spawn points), snapshots.cpp, lang.cpp, stats.cpp,
// signals.cpp, chat.cpp, npc.cpp (NPC traffic and pedestrians), foot.cpp (on foot, respawn
// and revival), branches.cpp (bank branches and accounts), doors.cpp.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/pool.h"
#include "base/queue.h"
#include "base/rand.h"
#include "base/result.h"
#include "city/bank.h"
#include "city/banks.h"
#include "city/bus.h"
#include "city/campaign.h"
#include "city/collector.h"
#include "city/config.h"
#include "city/doors.h"
#include "city/foot.h"
#include "city/grid.h"
#include "city/jobs.h"
#include "city/join.h"
#include "city/money.h"
#include "city/npc.h"
#include "city/race.h"
#include "city/ride.h"
#include "city/robbery.h"
#include "city/rules.h"
#include "city/signals.h"
#include "city/snapshots.h"
#include "city/spawn.h"
#include "city/stats.h"
#include "city/taxi.h"
#include "city/tour.h"
#include "city/world.h"
#include "city/zone.h"
#include "city/zone_phase.h"
#include "mapdata/map.h"
#include "pb/city.pb.h"
#include "traffic/graph.h"
#include "transport/endpoint.h"
#include "wire/input.h"
#include "wire/snapshot.h"

namespace city {

// A client's datagram connection as the server uses it; a DTLS peer of the listener in the
// program, a recording fake in tests. What arrives on it reaches the tick loop as events.
class connection {
 public:
  virtual ~connection() = default;
  // Queues one datagram; the network encrypts and sends it when the tick flushes
  // (Server::sendQueued). Fails once closed. One thread at a time per connection: the tick
  // loop, or the snapshot encoder that owns the session during a tick.
  virtual base::Result<void> write(std::span<const std::uint8_t> datagram) = 0;
  // The session was welcomed: it stops counting against its address's cap of connections
  // waiting for their welcome.
  virtual void welcomed() = 0;
  // Any thread; what was queued before still goes out first.
  virtual void close() = 0;
  virtual std::string remote() const = 0;
};

// The voice service clients are sent to.
struct VoiceServer {
  std::string URL, Key, Secret;
};

// Snapshots a session keeps to delta against: the one of tick t sits at t mod historySize.
inline constexpr std::size_t historySize = 32;

struct sentSnapshot {
  std::uint32_t tick = 0;
  wire::Table table;
};

// A session's history: historySize entries, the one of tick t at t mod historySize. An entry's
// table (1.6 KB) exists only while it may still serve as a base: acked only grows, so an entry
// older than it never will, and its table goes back to a spare or is freed. A session whose
// acknowledgements keep up therefore holds a few tables, not 32; one that never acknowledges
// holds all 32, as the history's size allows.
class historyRing {
 public:
  // The entry of index t mod historySize for writing, made when missing.
  sentSnapshot& at(std::uint32_t t);
  // The entry of index i mod historySize as it stands (an empty one when it holds nothing).
  const sentSnapshot& operator[](std::size_t i) const;
  // Gives back the tables of the entries older than acked.
  void release(std::uint32_t acked);
  std::size_t tables() const;

 private:
  std::array<std::unique_ptr<sentSnapshot>, historySize> e_;
  std::vector<std::unique_ptr<sentSnapshot>> spare_;
};

struct nearEntity {
  double d2 = 0;
  wire::Entity e;
};

// The own state of one avatar this tick and the newest input applied to it.
struct ownView {
  wire::Own own;
  std::uint32_t last = 0;
};

struct spotXY {
  double X = 0, Y = 0;
};

struct session {
  // Snapshots
  std::uint32_t slot = 0;
  slotTable slots;
  slotMask keep;
  historyRing history;
  std::uint32_t acked = 0;
  std::vector<nearEntity> near;
  std::vector<wire::Slotted> ents;
  std::vector<std::uint8_t> buf;
  ownView rideOwn;  // a passenger's own state, from the car ridden
  // Connection
  std::shared_ptr<connection> conn;
  transport::Endpoint ep;
  base::TimePoint opened{};  // when its handshake ended
  // Avatar
  std::uint32_t avatar = 0;
  bool onFoot = false;
  spotXY spot;
  std::uint32_t spotRound = 0;
  std::uint32_t lastCar = 0;  // the car the player last got out of
  std::int64_t look = 0;
  double health = 0;
  std::uint32_t respawn = 0;  // tick of the new body after a death; 0: none pending
  std::uint32_t diedAt = 0;   // tick the death was seen: the respawn waits while tick - diedAt < respawn - diedAt
  // Player
  std::string player;
  std::int64_t cash = 0;
  sim::Arms arms;  // the player's weapons while in a car
  bankSeat bank;   // bank accounts and the deposit or withdrawal in flight
  bool learned = false;
  std::string lang;
  // Jobs, and the crime and gang records they read
  jobSeat jobs;
  wantedRecord wanted;
  std::uint32_t arrestedAt = 0;                 // tick of the last arrest
  std::map<std::string, std::int64_t> respect;  // gang -> respect; filled by the gangs feature
  // Joining
  kiv::city::CityHello hello;
  bool joining = false;
  bool welcomed = false;
  bool member = false;  // present in the server's `sessions`: connected() without a hash lookup
  // Hitch rides
  hitchSeat hitch;
  // Metro
  metroSeat metro;
  std::uint32_t rideSeq = 0;  // the input sequence of a player without a body
  // Bus service and the duty switch
  busSeat bus;
  // Robberies
  robSeat robs;
  // Taxis
  taxiSeat taxi;
  // The first-visit tour
  tourSeat tour;
  // The offline campaign
  campaignSeat camp;
};

// One item of the event queue; exactly one of packet, open, closed and call is meaningful.
struct event {
  std::shared_ptr<session> s;
  std::vector<std::uint8_t> packet;
  bool open = false;
  bool closed = false;
  Completion call;
};

inline event openEvent(std::shared_ptr<session> s) {
  event ev;
  ev.s = std::move(s);
  ev.open = true;
  return ev;
}
inline event closedEvent(std::shared_ptr<session> s) {
  event ev;
  ev.s = std::move(s);
  ev.closed = true;
  return ev;
}
inline event callEvent(Completion c) {
  event ev;
  ev.call = std::move(c);
  return ev;
}

inline bool isPacket(const event& ev) { return !ev.open && !ev.closed && !ev.call; }

inline constexpr std::size_t eventQueueCapacity = 4096;
// Events one tick handles at most; the rest wait, in order, for the next tick. A tick's worth
// from 500 players each at the packet limit is about 3 300.
inline constexpr std::size_t eventsPerTick = 4096;
// Events still waiting beyond this (four ticks' worth) mean senders outpace the tick loop: the
// sessions holding more than their share of it are closed.
inline constexpr std::size_t eventBacklogBound = 4 * eventsPerTick;
// Events queued beyond this mean the tick loop has stalled: datagrams that arrive meanwhile
// are lost, as UDP would lose them, so memory stays bounded.
inline constexpr std::size_t eventQueueLimit = 8 * eventsPerTick;

// Wake-ups of a fixed period that never pile up: after an overrun at most one stays
// pending, and the ones after it fall back on the period's grid.
class ticker {
 public:
  ticker(base::TimePoint start, base::Duration period) : next_(start + period), period_(period) {}
  base::TimePoint due() const { return next_; }
  // The wake-up due() named has been taken at now.
  void fired(base::TimePoint now);

 private:
  base::TimePoint next_;
  base::Duration period_;
};

// How the server is run: the real clock and worker in the program, tests choose.
struct ServerOptions {
  const base::Clock* clock = &base::systemClock();
  bool startWorker = true;  // false: tests pump the money queue themselves
  std::size_t threads = 0;  // pool size; 0: one per processor
};

class Server;
std::unique_ptr<Server> NewServer(Config cfg, Rules rules, mapdata::Map world, traffic::Graph graph,
                                  std::shared_ptr<Bank> bank, base::Logger log, ServerOptions opts = {});

class Server : public MoneyHost {
 public:
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Settings and rules, fixed after start
  Config cfg;
  sim::Vehicles vehicles;
  sim::PersonParams person;
  sim::Combat combat;
  city::Places places;
  PoliceRules pol;
  JobRules jobs;
  city::Tutorial tutorial;
  std::vector<std::string> phrases;
  // The world
  std::optional<city::world> last;  // the view of the latest tick; absent before the first
  mapdata::Map world;
  traffic::Graph graph;
  std::shared_ptr<Bank> bank;
  Economy eco;
  base::Logger log;
  std::vector<Zone> zones;
  std::unordered_set<std::shared_ptr<session>> sessions;
  std::vector<std::shared_ptr<session>> joinOrder;  // the same sessions, in the order they opened
  zoneMap entZone;
  std::unordered_set<std::uint32_t> ids;
  std::unordered_map<std::uint32_t, std::shared_ptr<session>> avatars;
  zoneMap walkers;
  npcState npcs;
  signalState signals;
  footState foot;
  rideRun rides;
  jobState jobRun;
  taxiState taxis;
  std::vector<std::string> phoneGang;  // per phone of the places, its gang; set by the gangs feature
  bankState banks;
  doorState doors;
  base::Pcg rng;
  std::uint32_t tick = 0;
  std::uint32_t spotRound = 0;
  sim::Weapons weapons;
  Gangs gangs;
  wordTable words;
  VoiceServer voiceAt;
  base::BoundedQueue<event> events{eventQueueCapacity};
  city::stats stats;
  std::uint32_t joined = 0;
  std::unique_ptr<MoneyWorker> work;
  std::unordered_map<std::string, std::shared_ptr<session>> players;
  std::vector<crime> crimes;      // raised on the tick loop since the last police step
  std::vector<crime> tickCrimes;  // the list the gang and police steps of the latest tick got

  // The machinery of the tick loop
  const base::Clock* clock = nullptr;
  std::unique_ptr<base::Pool> pool;
  std::unique_ptr<Money> money;
  std::unique_ptr<PayOnce> once;  // payments waiting for a definite answer
  joinState joins;
  std::atomic<std::uint32_t> ticksRun{0};  // Tick calls of Run so far, for other threads to watch
  // Sends what the connections queued; called at the end of every tick. Set by serve
  // (session.h); empty in tests, whose connections record writes at once.
  std::function<void()> sendQueued;

  // Building and the tick loop (server.cpp)
  void SetVoice(VoiceServer v) { voiceAt = std::move(v); }
  // The tick loop on the calling thread, until stop is requested.
  void Run(std::stop_token stop);
  void Tick(base::TimePoint now);
  // Handles the events waiting, oldest first, at most eventsPerTick of them.
  void drainEvents(base::TimePoint now);
  void handle(base::TimePoint now, event& ev);
  std::vector<spotXY> playerSpots(const city::world& w);
  int zoneOf(double x) const { return city::zoneOf(zones, x); }
  void zonePhase(const stepEnv& env, city::world& w);
  // Riding as a passenger or in the metro: the inputs only carry the sequence on.
  static bool bodiless(const session& ss) { return ss.hitch.ride != 0 || ss.metro.trip.has_value(); }

  // Money (server.cpp)
  void pay(ledger::Entry e, Money::Done done) { money->pay(std::move(e), std::move(done)); }
  void async(Job job, const std::function<void()>& busy) { money->async(std::move(job), busy); }
  // The one way a feature pays: the entry is applied exactly once, done gets the definite outcome.
  void payOnce(ledger::Entry e, Money::Done done) { once->pay(std::move(e), std::move(done)); }
  void cashPaid(std::string_view player, std::int64_t cash) override;
  void accountPaid(std::string_view player, std::string_view bankID, std::int64_t balance) override;
  void stashPaid(std::string_view account, std::int64_t balance) override;

  // Connections and sessions (session.cpp)
  std::shared_ptr<session> newSession(std::shared_ptr<connection> conn);
  // Posts the events readers collected on one I/O thread (batch is emptied); never waits.
  void post(std::vector<event>& batch);
  void drop(const std::shared_ptr<session>& ss, std::string_view why);
  void reject(base::TimePoint now, const std::shared_ptr<session>& ss, std::string_view reason);
  // Queues a reliable message and writes the datagrams that carry it at once (they go out
  // with the tick's flush).
  void sendReliable(base::TimePoint now, const std::shared_ptr<session>& ss, const kiv::city::CityReliable& m);
  // Writes one datagram; counts its bytes when it went out.
  bool write(session& ss, transport::Bytes datagram);
  bool connected(const std::shared_ptr<session>& ss) const { return ss && ss->member; }
  // The sessions for which keep(session) holds, in join order, into out (emptied first): the
  // order the steps serve players in.
  template <class Keep>
  void inJoinOrder(std::vector<std::shared_ptr<session>>& out, Keep&& keep) const {
    out.clear();
    for (const auto& ss : joinOrder)
      if (keep(*ss)) out.push_back(ss);
  }

  // Dispatch and joining (join.cpp)
  void onReliable(base::TimePoint now, const std::shared_ptr<session>& ss, transport::Bytes data);
  void startJoin(base::TimePoint now, const std::shared_ptr<session>& ss, const kiv::city::CityHello& h);
  void welcome(const std::shared_ptr<session>& ss, const std::string& player, std::int64_t cash, bool learned,
               std::int64_t toured, const std::optional<base::Error>& err);
  int playerCount() const;
  // The welcomes of hello jobs that have finished, at most welcomesPerTick, oldest first.
  void welcomeWaiting();

  // Entity identifiers and spawn points (spawn.cpp)
  std::uint32_t newID();
  bool carNear(double x, double y, double r) const;
  bool freeSpot(const sim::CarParams& p, double x, double y, double h) const;
  std::tuple<double, double, double> spawnPoint(const sim::CarParams& p) const;
  std::tuple<double, double, double> spawnOnRoad(const sim::CarParams& p) const;
  std::tuple<double, double, double> randomSpawn(const sim::CarParams& p, double fx, double fy, double fh);

  // Snapshots (snapshots.cpp)
  void sendSnapshots(base::TimePoint now, const city::world& w, std::uint32_t slot);
  // The datagram for one session (none: nothing this time) and the entities its snapshot
  // carries (-1: no snapshot).
  std::pair<std::optional<transport::Bytes>, int> snapshotFor(base::TimePoint now, session& ss);
  wire::Entity carEntity(const carView& v) const;
  wire::Entity personEntity(std::uint32_t id, std::int64_t look, double x, double y, double h, double down, double air,
                            double level, bool hail, const sim::Vitals& vitals, const sim::Arms& arms) const;
  std::uint8_t healthByte(double h) const;

  // Translation and notices (lang.cpp, lang.h)
  const std::string& tr(const session* ss, const std::string& text) const;
  std::string_view tr(const session* ss, std::string_view text) const;
  template <class... A>
  std::string f(const session* ss, std::string_view format, const A&... args) const;
  void notify(const std::shared_ptr<session>& ss, std::string_view text);
  template <class... A>
  void tell(const std::shared_ptr<session>& ss, std::string_view format, const A&... args);
  template <class... A>
  void tellAll(std::string_view format, const A&... args);
  const carView* carIn(const city::world& w, std::uint32_t id) const;

  // Statistics (stats.cpp)
  Report report(base::TimePoint now);
  void logReport(const Report& r);

  // On foot, respawn and revival (foot.cpp, foot.h)
  doorAt doorSpot(std::int64_t model, const sim::CarState& s) const;
  // Files a player's new body with the zone under it and makes it the session's avatar, on foot.
  std::uint32_t fileAvatar(const std::shared_ptr<session>& ss, std::unique_ptr<Person> p);
  // The session's body me leaves the world; its health, weapons and input sequence stay with
  // the session, which has no avatar until a new body is filed.
  void liftBody(const std::shared_ptr<session>& ss, const personView& me);
  // The session's player leaves a car of this model and state as a body (dead: lying, and
  // at the car's centre when both doors are blocked). The session is held by value: the
  // caller may pass the entry of `avatars` that this call erases.
  putResult putOnFoot(std::shared_ptr<session> ss, std::int64_t model, const sim::CarState& s, std::uint32_t lastInput,
                      bool dead);
  // An NPC car's driver becomes a walker at its door.
  void ejectDriver(const carView& car, bool dead);
  // Every NPC rider of the car gets out behind the driver's door.
  void ejectRiders(const carView& car, bool dead);
  // One use press of the avatar id.
  void use(std::uint32_t id, const city::world& w);
  // One car that exploded.
  void blastAt(const blast& b, const city::world& w);
  // The body me of this session gets into the best car in reach, if any.
  void enterCar(const std::shared_ptr<session>& ss, const personView& me, const city::world& w);
  void respawns(const city::world& w);
  void revivals();
  // A spot for a body at the place of the list nearest to (x, y).
  spotXY placeSpot(const std::vector<Point>& list, double x, double y) const;
  // A free road spot for model p within r of (cx, cy), or the fallback.
  std::tuple<double, double, double> spawnNear(const sim::CarParams& p, double cx, double cy, double r, double fx,
                                               double fy, double fh);
  std::tuple<double, double, double> nearSpawn(const sim::CarParams& p, double fx, double fy, double fh);
  // A death drops the money the dead carried (a player's cash above the protected amount, a
  // pedestrian's wallet) as a pickup, once the ledger has moved it; a pedestrian's death also
  // queues its revival.
  void dropMoney(const death& d);

  // Money on the street (street.cpp): the ground account of this map and its pickups, each
  // created and removed only in the completion of the entry that moved its money.
  struct pickup {
    std::uint32_t ID = 0;
    double X = 0, Y = 0;
    std::int64_t Amount = 0;
    bool busy = false;  // a take of it is in flight
  };
  std::unordered_map<std::uint32_t, pickup> pickups;
  std::string ground() const;
  // Offers e, which puts amount on the ground; its success makes a pickup at (x, y).
  void dropAt(ledger::Entry e, double x, double y, std::int64_t amount);
  // Pedestrians, then players on foot, take the pickups within reach.
  void pickUp(const city::world& w);
  // Pickups do not outlive the process: the money still on the ground at the last stop is
  // written off to sys:lost. The first job offered after the worker starts.
  void sweepGround();
  // The hospital's charge for a respawn.
  void heal(session& ss);

  // Robberies (robbery.cpp, robbery.h)
  robState robs;
  struct robTarget {
    std::uint32_t target = 0;
    std::shared_ptr<session> victim;  // none for a pedestrian
    std::int64_t wallet = 0;
    bool lying = false;  // the target lies on the ground
    bool found = false;
  };
  // The nearest person on foot or walker within rob_reach of me; of equals the later, walkers last.
  robTarget robbable(const personView& me, const city::world& w) const;
  struct robStill {
    std::int64_t wallet = 0;
    bool ok = false;
  };
  robStill stillRobbable(const personView& me, std::uint32_t target, const city::world& w) const;
  void robberies(const city::world& w);
  // Sends c to the zone that holds the walker; nothing when none does.
  void toWalker(std::uint32_t id, command c);

  // Jobs: offers, progress, pay, the hourly cap (jobs.cpp), street spots (spots.cpp) and the
  // tutorial (tutorial.cpp)
  void jobsTick(const city::world& w, const std::vector<std::uint32_t>& cancels);
  void offerJob(const std::shared_ptr<session>& ss, double x, double y, const city::world& w);
  bool jobAvailable(const JobKind& kind) const;
  void giveJob(const std::shared_ptr<session>& ss, const JobKind& kind, const std::string& gang, double x, double y,
               bool story);
  std::optional<targetAt> jobTarget(const JobKind& kind, const std::string& gang, double x, double y);
  const Address* pickAddressWhere(double x, double y, double min, double max,
                                  const std::function<bool(const Address&)>& where);
  const Address* pickAddress(double x, double y, double min, double max) {
    return pickAddressWhere(x, y, min, max, {});
  }
  std::optional<Point> pickPoint(const std::vector<Point>& list, double x, double y, double min, double max);
  std::string addressNear(double x, double y) const;
  bool byWater(double x, double y) const;
  std::string giverGang(std::string_view giver, std::size_t i) const;
  // The index of the vehicle model with this identifier; -1 for none.
  std::int64_t modelIndex(std::string_view id) const;
  void workJob(const std::shared_ptr<session>& ss, double x, double y, double speed, const city::world& w,
               std::int64_t kills);
  // Pays j (already the session's job) and ends it at once; the notice follows the bank's answer.
  void payJob(const std::shared_ptr<session>& ss, const job& j, std::int64_t pay, std::string_view extra);
  void endJob(const std::shared_ptr<session>& ss, std::string_view notice);
  void workStealCar(const std::shared_ptr<session>& ss, job& j, const city::world& w, std::int64_t pay);
  // A car that is not the thief's to hand over: driven or ridden by a player, owned, issued.
  bool takenCar(std::uint32_t car) const;
  void sendJob(const std::shared_ptr<session>& ss);
  std::int64_t workLeft(const std::string& player);
  std::int64_t workPay(const std::string& player, const std::string& kind, std::int64_t amount);
  // Takes back a grant whose payment the bank refused.
  void workRefused(const std::string& player, const std::string& kind, std::uint32_t at, std::int64_t amount);
  void logWork(std::int64_t players, std::int64_t ticks);
  std::int64_t nearestAt(double n, const std::function<Point(double)>& point, double x, double y) const;
  struct streetSpot {
    std::int64_t edge = 0;
    double at = 0;
  };
  std::optional<streetSpot> nearestOnStreet(double x, double y, bool walk) const;
  bool spawnRivals(const std::shared_ptr<session>& ss, job& j);
  std::uint32_t spawnTargetCar(double x, double y);
  // A new parked car of the model within r of (x, y); prep is applied before it is queued.
  std::optional<std::uint32_t> parkCar(std::int64_t model, double x, double y, double r,
                                       const std::function<void(Car&)>& prep = {});
  // A parked car queued to its zone and recorded; its id.
  std::uint32_t placeParked(std::int64_t model, double x, double y, double h, const std::function<void(Car&)>& prep);
  void startTutorial(const std::shared_ptr<session>& ss);
  void tutorialStep(const std::shared_ptr<session>& ss, double x, double y, double speed, const jobEvents& ev);
  void nextStep(const std::shared_ptr<session>& ss, double x, double y);
  void finishTutorial(const std::shared_ptr<session>& ss, bool completed);

  // The crime and gang records jobs read (jobs.cpp)
  struct where {
    double x = 0, y = 0, speed = 0;
    bool found = false;
  };
  where whereIs(const city::world& w, std::uint32_t id) const;
  std::int64_t levelOf(double points) const;
  double pointsFor(std::int64_t level) const;
  bool policeSees(const city::world& w, double x, double y) const;
  std::string districtGang(double x, double y) const;
  bool hostile(const session& ss, const std::string& gang) const;

  // Car signals (signals.cpp, signals.h)
  void carSignals(base::TimePoint now, const city::world& w);

  // Hitch rides and NPC riders (ride.cpp, ride.h)
  void pressRide(const std::shared_ptr<session>& ss);
  void askRide(const std::shared_ptr<session>& ss, const city::world& w);
  const carView* carInReach(const personView& me, const city::world& w) const;
  void letIn(const std::shared_ptr<session>& a, const std::shared_ptr<session>& d, const city::world& w);
  // Whether the passenger got out, placed by the car state c.
  bool leaveRide(const std::shared_ptr<session>& ss, std::int64_t model, const sim::CarState& c, bool dead);
  void sendRide(const std::shared_ptr<session>& d, bool asked);
  void rideTick(const city::world& w);
  void npcRidersStop(const city::world& w, double secs);
  // The players riding in the car as its passengers.
  std::int64_t passengersIn(std::uint32_t car) const;

  // Chat (chat.cpp)
  // Sends a spoken line to every welcomed player whose avatar is in the last view within the
  // chat's hear_radius of (x, y); an NPC's line is translated for each listener.
  void heard(base::TimePoint now, std::uint32_t id, double x, double y, const std::string& text, bool npc);

  // NPC traffic and pedestrian population (npc.cpp, npc.h)
  void manageTraffic(const std::vector<spotXY>& players, const std::vector<carView>& cars);
  void managePeople(const std::vector<spotXY>& players, const std::vector<traffic::Walker>& people);
  // One NPC car of this model (-1: drawn by weight) on a lane near p, at least spawn_min from
  // every player as nearest measures them; its id, or 0 when no place was found.
  std::uint32_t spawnNPCModel(Point p, const nearestFn& nearest, std::int64_t model);
  // Takes an NPC or parked car out of its zone and forgets it in every table.
  void removeNPC(std::uint32_t id);
  std::int64_t npcModel();
  // The traits of a new pedestrian: health, wallet, fighter, dodger, jogger, criminal, a wait.
  void dressWalker(traffic::Walker& w);
  // Hands a new walker to the zone that owns its x and records it; returns that zone.
  int addWalker(traffic::Walker w);
  // Takes a walker out of its zone and forgets it.
  void dropWalker(std::uint32_t id);
  // The model is "police" or a police squad's model.
  bool isPoliceModel(std::int64_t model) const;
  // The cash a new pedestrian carries (no ledger entry: it is minted when dropped).
  std::int64_t npcWallet();

  // Bank branches and accounts (branches.cpp); off without banks.json.
  // The rules, the account order and the bank of every bank place; set by NewServer.
  void useBanks(std::optional<Banks> rules);
  // The bank of the first bank place (places order) within reach, not the nearest; "" for none.
  std::string branchAt(double x, double y) const;
  // On the money worker: the player's balance at every bank, a failed read left out.
  std::map<std::string, std::int64_t> loadAccounts(const ledger::Context& ctx, const std::string& player) const;
  // The bank panel: every account in order with its copy; open names the branch at hand.
  void sendBank(const std::shared_ptr<session>& ss, const std::string& open);
  void sendBankTo(const std::string& player);
  void bankRequest(const std::shared_ptr<session>& ss, const kiv::city::CityBank& m);
  bool atBranch(const std::shared_ptr<session>& ss, double x, double y);
  // Takes n from the player's account at bankID to account to; the copy drops at once.
  void takeAccount(session& ss, const std::string& bankID, std::int64_t n, const std::string& to,
                   const std::string& reason);
  void rereadAccount(const std::string& player, const std::string& bankID);
  void rereadsDue();
  // Takes up to amount from the accounts in order; what it took, before any entry applied.
  std::int64_t takeFromAccounts(session& ss, std::int64_t amount, const std::string& to, const std::string& reason);
  // An arrest's fine: the share of every account's copy, one take per account.
  void fineAccounts(session& ss, double share);

  // Doors (doors.cpp): pedestrians stop at the doors they pass, now and then.
  doorRules doorRulesOf() const;
  void doorStops(const city::world& w);
  // The first-visit tour (tour.cpp); off without tour.json.
  tourState tours;
  // On the money worker: the seconds the player has toured, from the bank.
  std::int64_t loadTour(const ledger::Context& ctx, const std::string& player) const;
  // Starts the tour when the join allows one, with car as the training car.
  bool startTour(const std::shared_ptr<session>& ss, std::int64_t toured, Car& car);
  void tourTick();
  void saveTour(session& ss, std::int64_t n);
  void endTour(const std::shared_ptr<session>& ss, bool early);
  void leaveTour(session& ss);
  void train(const std::shared_ptr<session>& ss, Car& car);
  void newTrainingCar(const std::shared_ptr<session>& ss, double x, double y);
  void dropTrainingCar(session& ss);
  void untrain(std::uint32_t car);
  // The car left the world: its tourist has no training car any more.
  void forgetTraining(std::uint32_t car);
  void sendTour(const std::shared_ptr<session>& ss);
  bool onTour(const session& ss) const { return ss.tour.tourLeft > 0; }
  // A tourist may get into no car but their own training car.
  bool tourForbids(const session& ss, std::uint32_t car) const { return car != ss.tour.tourCar; }
  // The zone command that clears the Tour or Training flag of the person or car id.
  void untour(std::uint32_t id);
  // The offline campaign (campaign.cpp); off without -campaign.
  std::optional<Campaign> campaignRules;
  const Mission* mission(const session& ss) const;
  // On the money worker: the player's stored step.
  campaignRead loadCampaign(const ledger::Context& ctx, const std::string& player);
  // The tick side of a read: campaign play when asked for and loaded, and the stored step.
  void takeCampaign(session& ss, bool asked, const campaignRead& r);
  void rereadCampaign(const std::shared_ptr<session>& ss);
  bool campaignOffer(const std::shared_ptr<session>& ss, double x, double y);
  std::int64_t missionPhone(const std::string& gang, double x, double y) const;
  // The record change a finished mission's pay entry carries; the payment is then pending.
  std::vector<ledger::Record> campaignRecords(session& ss);
  // The outcome of that entry: applied, the campaign moves on; a conflict reads the record again.
  void campaignSettled(const std::shared_ptr<session>& ss, const base::Result<void>& r);
  void campaignDone(const std::shared_ptr<session>& ss);
  void sendCampaign(const std::shared_ptr<session>& ss, std::span<const std::string> lines);

  // Metro (metro.cpp); off without metro.json.
  std::optional<MetroRules> metroRules;
  stationEdges stations;
  void metroTick(const city::world& w);
  void openMetro(const std::shared_ptr<session>& ss, int k);
  void metroRequest(const std::shared_ptr<session>& ss, const kiv::city::CityMetro& m);
  void enterMetro(const std::shared_ptr<session>& ss, const city::world& w);
  void leaveMetro(const std::shared_ptr<session>& ss);
  void metroPeople(const city::world& w);
  // The player spots of w (playerSpots) as points, and a grid over them with this cell; the
  // grid refers to pts.
  void spotGrid(const city::world& w, std::vector<Point>& pts, pointGrid& grid, double cell);

  // Bus stops and buses, and the duty switch they share with taxis (bus.cpp, bus.h)
  busState bus;
  void busTick(const city::world& w);
  // The pedestrians registered at stop k, in w and within board_radius of it, ascending; those
  // the bus step of this tick found still registered when it began.
  std::vector<std::uint32_t> waitingAt(std::int64_t k, const city::world& w) const;
  void serveStop(const std::shared_ptr<session>& ss, const carView& car, std::int64_t k, const city::world& w);
  void npcBuses(const city::world& w, std::int64_t model);
  void fillStops(const city::world& w);
  bool spawnAtStop(std::int64_t k, bool waiting);
  std::int64_t busModel() const;
  std::int64_t seatsLeft(const carView& car) const;
  // Takes a pedestrian out of the world and forgets it; nothing for an id that is no walker.
  void dropPedestrian(std::uint32_t id);
  // A new dressed pedestrian on walk edge e within spread/2 of position at, not yet filed.
  traffic::Walker newPedestrian(std::int64_t e, double at, double spread);
  void setTaxi(const std::shared_ptr<session>& ss, bool on);
  void sendTaxi(const std::shared_ptr<session>& ss);

  // Taxis (taxi.cpp, taxi.h); off without the "taxi" block of jobs.json. The duty switch and
  // its panel are the buses' (setTaxi, sendTaxi).
  void taxiTick(const city::world& w);
  void newHailers(const city::world& w, std::int64_t model);
  void pickUpFare(const std::shared_ptr<session>& ss, const carView& car, std::uint32_t walker);
  void workRide(const std::shared_ptr<session>& ss, const city::world& w, double speed);
  // A driver who leaves the game lets the fare's passenger out where the taxi last stood.
  void fareLeaves(const session& ss);
  // The fare's passenger gets out beside the taxi, within the people limit.
  void letOut(const carView& car);
  // The "taxi" block's model among the vehicle models; -1 without the block or the model.
  std::int64_t taxiModel() const;
  // The cash van (collector.cpp, collector.h); off without collector.json.
  collectorState van;
  bool collectorActive() const;
  void collectorTick(const city::world& w, const std::vector<spotXY>& spots);
  void dropBags(const collectorRun& run);
  void workCollector(const std::shared_ptr<session>& ss, city::job& j, double x, double y);
  void workGuard(const std::shared_ptr<session>& ss, city::job& j, double x, double y);
  // The run a van job belongs to: the current run when it is the job's van, else none.
  const collectorRun* runOf(const city::job& j) const;
  // The job's target moves to the van's last known position.
  void followVan(city::job& j, const collectorRun& run);
  // Street races (race.cpp, race.h); off without race.json.
  raceState racing;
  void raceTick(const std::vector<spotXY>& players);
  void announceRace(const std::vector<spotXY>& players);
  void startRace();
  void endRace(std::string_view text);
  void joinRace(const std::shared_ptr<session>& ss);
  void giveRaceJob(const std::shared_ptr<session>& ss, bool gathering);
  void workRace(const std::shared_ptr<session>& ss, double x, double y);
  void raceFinish(const std::shared_ptr<session>& ss, double x, double y);
  // Pays a finisher's prize in chunks of max_mint; the finish notice follows the last answer.
  void payPrize(const std::shared_ptr<city::race>& rc, const std::shared_ptr<session>& ss, std::int64_t prize);
  void bookFee(const std::shared_ptr<city::race>& rc, const std::shared_ptr<session>& ss);
  void feeAnswered(const std::shared_ptr<city::race>& rc, const std::shared_ptr<session>& ss, std::int64_t fee,
                   bool applied);
  // Pays the prizes that may be paid: the finisher's fee applied and no fee of the race unanswered.
  void settlePrizes(const std::shared_ptr<city::race>& rc);
  // Every racer still connected has finished (a racer who left is out).
  bool everyoneFinished(const city::race& rc) const;

 private:
  friend std::unique_ptr<Server> NewServer(Config, Rules, mapdata::Map, traffic::Graph, std::shared_ptr<Bank>,
                                           base::Logger, ServerOptions);
  Server(Config c, Rules r, mapdata::Map m, traffic::Graph g, std::shared_ptr<Bank> b, base::Logger l,
         ServerOptions opts);

  // Snapshot scratch, rebuilt every tick with its storage kept.
  struct ownEntry {
    std::uint32_t id;   // the avatar
    std::uint32_t seq;  // order of making, for the later of an avatar listed twice to win
    session* ss;        // whose avatar it is
    ownView v;
  };
  struct interest {
    interestGrid grid;
    std::vector<ownEntry> owns;  // sorted by avatar
    std::vector<session*> due;
    std::vector<wire::Entity> cars, people;  // the views' entities, encoded side by side on the pool
  };
  interest interest_;
  ownEntry* ownOf(std::uint32_t avatar);

  // The spawn searches' indexes (spawn.h), brought up to date by the searches themselves;
  // zoneSteps_ counts zone steps, after each of which the cars may stand elsewhere.
  mutable spawnIndex spawns_;

  // Events taken off the queue and not yet handled, oldest first (server.cpp).
  std::deque<event> backlog_;
  void closeFloods();
  std::uint64_t zoneSteps_ = 0;
  void fileCars() const;
  city::world spareView_;  // the view before last, whose storage the next tick reuses
  void fileEntity(const wire::Entity& e, double x, double y);
  void ownViews(const city::world& w);
  void encodeViews(const city::world& w);
  // The car's part of an own view: its state, identifier and model, and the session's health.
  void carOwn(ownView& o, const carView& c, const wire::Entity& e, const session& ss) const;
  void gatherNear(session& ss, const wire::Own& own);
  void giveSlots(session& ss);
  // The targets of robs.starters, as robbable finds them, in one pass over the view.
  void robTargets(const city::world& w);
  // Files the view's persons on foot and then its walkers in robs.grid, cells fit for reach.
  void gridView(const city::world& w, double reach);
  void completeRobbery(session& ss, const personView& me, const robbery& r, std::int64_t wallet);
  // Ends the seat's robbery unfinished; a pedestrian target is scared of foe.
  void breakRobbery(robSeat& seat, std::uint32_t foe);

  // Hitch rides (ride.cpp)
  std::shared_ptr<session> liveSession(const std::weak_ptr<session>& p) const;
  // The session driving the car, if any.
  std::shared_ptr<session> driverOf(std::uint32_t car) const;
  // The session's body on foot in w, if any.
  const personView* bodyIn(const session& ss, const city::world& w) const;
  void letInsAccepted(const city::world& w);
  void rideStep(const std::shared_ptr<session>& ss, const city::world& w);
  // The pedestrian of w (its index; -1: none) who would get into the car; filed tells whether
  // the grid of w's pedestrians is built yet.
  std::int64_t boarder(const carView& car, const sim::CarParams& p, const city::world& w, bool& filed);

  // The steps of the features this server does not run yet: each does what its feature does
  // when its rules are absent (server.cpp).
  void thefts(const city::world&) {}
  void armsTick(const city::world&, const std::vector<spotXY>&) {}
  void thievesTick() {}
  void victimsTick() {}
  void carGuns(const city::world&) {}
  void missilesTick(const city::world&) {}
  void firesTick(const city::world&) {}
  void emergencyTick(const city::world&) {}
  void marketTick() {}
  void friendsTick(const city::world&) {}
  void voiceTick(const city::world&) {}
  void gangTick(const city::world&, const std::vector<crime>&) {}
  void policeTick(const city::world&) { crimes.clear(); }
  void npcChatter(base::TimePoint, const city::world&) {}
  bool ownCar(std::uint32_t) const { return false; }                // players' cars: the cars feature
  bool serviceModel(std::int64_t) const { return false; }           // fire engines, ambulances: fires
  bool newGangCar(std::uint32_t, double, double) { return false; }  // gang cars: gang groups
  std::int64_t spawnGangGroup(std::int64_t, double) { return 0; }   // gang groups
  void armWalker(traffic::Walker&) {}                               // armed criminals: gangs and weapons
  void dropDeadArms(const death&) {}
  void carTrigger(session&, const wire::InputMsg&) {}
  void carsLeave(session&) {}
  // The panels a new player gets, each as a refresh (join.cpp).
  void sendPanels(const std::shared_ptr<session>& ss);
  void drawThieves(session&) {}
  // Jobs of later features, each as it is without its rules.
  // Gangs: respect moves and its panel.
  void changeRespect(const std::shared_ptr<session>&, const std::string&, std::int64_t, std::int64_t,
                     const std::string&) {}
  // Police: legal reputation; none without reputation rules.
  void legalWork(const std::shared_ptr<session>&, std::int64_t) {}
  // Gang groups: members made on a sidewalk.
  std::int64_t spawnGangGroupOf(std::int64_t, double, const std::string&) { return 0; }
  // Theft: burglary targets and their progress.
  bool pickBurglary(const std::shared_ptr<session>&, bool, double, double, double, double) { return false; }
  void workBurglary(const std::shared_ptr<session>&, const city::world&, double, double) {}
  // Fires and emergencies: service vehicles and their work.
  bool issueVehicle(const std::shared_ptr<session>&, const JobKind&, double, double) { return false; }
  bool workService(const std::shared_ptr<session>&, double, double, double, const city::world&) { return false; }
  bool emergencyRules() const { return false; }
  // The services at a door, in the order the use key tries them; each answers whether it
  // opened (the bank, metro, flights, cars, flats, businesses and gangs features).
  bool atStation(const std::shared_ptr<session>& ss, double x, double y);
  bool atTerminal(const std::shared_ptr<session>&, double, double) { return false; }
  bool openRealty(const std::shared_ptr<session>&, double, double) { return false; }
  bool atGunShop(const std::shared_ptr<session>&, double, double) { return false; }
  // Owned cars (the cars feature): the owner's player identity, empty for an unowned car.
  std::string carOwner(std::uint32_t) const { return {}; }
  void markStolen(std::uint32_t) {}
  void carDestroyed(std::uint32_t) {}
  // A police car taken from its crew: its squad, chase and roadblock end (police).
  void policeCarTaken(std::uint32_t) {}
  // A gang car's crew member (gang groups): true when it dressed the walker as one.
  bool gangCrew(traffic::Walker&, std::uint32_t) { return false; }
  bool isGangCar(std::uint32_t) const { return false; }
  // A wanted player's first tick dead (crime and police): flats searched, record cleared.
  void deathSearch(const std::shared_ptr<session>&) {}
};

}  // namespace city

#include "city/lang.h"
