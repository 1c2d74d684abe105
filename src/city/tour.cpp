/*
 * Counts down a newcomer's tour, books the toured seconds and looks after the training car.
 * loadTour reads the total booked so far, startTour turns the rest into tourLeft, and tourTick
 * moves time from tourLeft to tourUnsaved until saveTour books it. endTour closes the tour for
 * good, while leaveTour books what was toured and keeps the rest for another visit. A training car
 * is recorded both in its tourist's seat and in the training map, and the two must change
 * together.
 */
#include "city/tour.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "city/server.h"
#include "ledger/entry.h"

namespace city {

std::int64_t Tour::seconds() const {
  const double s = std::ceil(60 * Minutes);
  // Written so that a NaN gives no tour.
  if (!(s > 0)) return 0;
  // Compared as doubles before the cast, since casting a value beyond the integer's range is
  // undefined. 1.51 minutes make 90.6 and so 91 seconds; infinity gives the cap.
  return s < static_cast<double>(tourSecondsMax) ? static_cast<std::int64_t>(s) : tourSecondsMax;
}

base::Result<std::optional<Tour>> LoadTour(const std::string& path) {
  // A missing file is a success without a tour, while one that cannot be read or parsed is an
  // error.
  if (base::missing(path)) {
    return std::optional<Tour>{};
  }
  auto text = base::readFile(path);
  if (!text) return base::fail(base::wrap("read tour", text.error()));
  auto t = base::json::decode<Tour>(*text);
  if (!t) return base::fail(base::wrap("parse tour", t.error()));
  // Negating the whole test refuses values that are not numbers too.
  if (!(t->Minutes > 0 && t->SaveEvery > 0 && t->CarNear > 0)) {
    return base::fail("tour: minutes, save_every and car_near must be positive");
  }
  return std::optional<Tour>{*t};
}

std::int64_t Server::loadTour(const ledger::Context& ctx, const std::string& player) const {
  if (!tours.tour) return 0;
  auto toured = bank->Balance(ctx, ledger::Tour(player));
  if (!toured) {
    log.error("read tour", {{"err", toured.error()}});
    // A failed read counts as fully toured, so startTour refuses rather than giving the whole tour
    // again.
    return tours.tour->seconds();
  }
  // The account only ever grows; a negative balance would lengthen the tour beyond its rules.
  return std::max<std::int64_t>(0, *toured);
}

bool Server::startTour(const std::shared_ptr<session>& ss, std::int64_t toured, Car& car) {
  const kiv::city::CityHello& h = ss->hello;
  if (!tours.tour || !h.on_foot() || h.tutorial() || ss->camp.campaign || ss->learned) return false;
  const std::int64_t seconds = tours.tour->seconds();
  if (toured >= seconds) return false;
  // tourSpent carries on from the booked total, which keeps booking keys rising across visits. Of
  // 600 seconds with 240 toured, 360 are left.
  ss->tour = tourSeat{.tourLeft = static_cast<double>(seconds - toured), .tourUnsaved = 0, .tourSpent = toured};
  train(ss, car);
  return true;
}

void Server::tourTick() {
  if (!tours.tour) return;
  const double step = 1.0 / static_cast<double>(cfg.TickRate);
  // A save_every below a second would book nothing most ticks: a booking waits for a whole second.
  const double every = std::max(1.0, tours.tour->SaveEvery);
  tours.due.clear();
  for (const auto& ss : sessions) {
    tourSeat& t = ss->tour;
    if (!ss->welcomed || !(t.tourLeft > 0)) continue;
    t.tourLeft -= step;
    t.tourUnsaved += step;
    if (t.tourLeft <= 0 || t.tourUnsaved >= every) tours.due.push_back(ss);
  }
  // Ending or telling may drop a session, so the set is not walked meanwhile.
  for (const auto& ss : tours.due) {
    // An earlier pass of this loop may have dropped this session.
    if (!connected(ss)) continue;
    if (ss->tour.tourLeft <= 0) {
      endTour(ss, false);
    } else {
      // The cast books whole seconds and the fraction stays unsaved: of 10.05 seconds 10 are
      // booked and 0.05 waits.
      saveTour(*ss, static_cast<std::int64_t>(ss->tour.tourUnsaved));
      sendTour(ss);
    }
  }
  tours.due.clear();
}

void Server::saveTour(session& ss, std::int64_t n) {
  if (n <= 0) return;
  ss.tour.tourUnsaved = std::max(0.0, ss.tour.tourUnsaved - static_cast<double>(n));
  // Raised before the key is built, so the key names the total after this booking: 240 spent plus
  // 10 gives a key ending in 250.
  ss.tour.tourSpent += n;
  std::vector<ledger::Posting> postings{{std::string(ledger::TourSys), -n}, {ledger::Tour(ss.player), n}};
  // A booking lost on the way is toured again at the next visit.
  payOnce(ledger::Entry{base::format("tour:%s:%d", ss.player, ss.tour.tourSpent), "tour", std::move(postings), {}},
          [](const base::Result<void>&) {});
}

void Server::endTour(const std::shared_ptr<session>& ss, bool early) {
  // Books everything up to the full length, even on an early end, so a later startTour finds
  // nothing left. With 250 of 600 spent, 350 are booked.
  saveTour(*ss, tours.tour ? tours.tour->seconds() - ss->tour.tourSpent : 0);
  ss->tour.tourLeft = 0;
  ss->tour.tourUnsaved = 0;
  // Covers a body on foot; a training car being driven loses its protection through
  // dropTrainingCar.
  if (ss->onFoot && ss->avatar != 0) untour(ss->avatar);
  dropTrainingCar(*ss);
  sendTour(ss);
  if (!connected(ss)) return;
  notify(ss, tr(ss.get(), std::string(early ? "The tour is over — the city is real now"
                                            : "The tour time is up — the city is real now")));
  // Tested again because the notice itself may drop the session.
  if (!connected(ss)) return;
  if (!ss->learned && !ss->jobs.job) startTutorial(ss);
}

void Server::leaveTour(session& ss) {
  if (!onTour(ss)) return;
  // Rounds where tourTick cuts off, as no later tick will collect the fraction.
  saveTour(ss, static_cast<std::int64_t>(std::round(ss.tour.tourUnsaved)));
  ss.tour.tourLeft = 0;
  ss.tour.tourUnsaved = 0;
  dropTrainingCar(ss);
}

void Server::train(const std::shared_ptr<session>& ss, Car& car) {
  car.Training = true;
  ss->tour.tourCar = car.ID;
  tours.training[car.ID] = ss;
}

void Server::newTrainingCar(const std::shared_ptr<session>& ss, double x, double y) {
  // The old car goes first, while the seat still names it; train overwrites that identifier.
  dropTrainingCar(*ss);
  parkCar(modelIndex(tours.tour->CarModel), x, y, tours.tour->CarNear, [this, &ss](Car& car) { train(ss, car); });
}

void Server::dropTrainingCar(session& ss) {
  const std::uint32_t car = ss.tour.tourCar;
  if (car == 0) return;
  // A car a player is driving stays in the city and only stops being a training car; otherwise it
  // is removed.
  if (auto d = avatars.find(car); d != avatars.end() && d->second->avatar == car) {
    untrain(car);
  } else {
    removeNPC(car);
  }
  ss.tour.tourCar = 0;
}

void Server::forgetTraining(std::uint32_t car) {
  auto t = tours.training.find(car);
  if (t == tours.training.end()) return;
  // The seat may already name a newer car, which must not be cleared.
  if (t->second->tour.tourCar == car) t->second->tour.tourCar = 0;
  tours.training.erase(t);
}

void Server::untrain(std::uint32_t car) {
  if (!tours.training.contains(car)) return;
  forgetTraining(car);
  untour(car);
}

void Server::untour(std::uint32_t id) {
  auto z = entZone.find(id);
  const bool inZone = z != entZone.end();
  // Both maps lead to a zone index, so one command serves cars and walkers; an identifier in
  // neither is ignored.
  if (!inZone) z = walkers.find(id);
  if (!inZone && z == walkers.end()) return;
  command c;
  c.untour = id;
  zones[static_cast<std::size_t>(z->second)].inbox.push_back(std::move(c));
}

void Server::sendTour(const std::shared_ptr<session>& ss) {
  kiv::city::CityReliable m;
  kiv::city::CityTour& t = *m.mutable_tour();
  const tourSeat& seat = ss->tour;
  t.set_active(onTour(*ss));
  if (onTour(*ss)) {
    // Rounded up so that 0.3 seconds still shows as 1, and capped before the cast to the 32-bit
    // field.
    const double left =
        std::min(std::ceil(seat.tourLeft), static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    t.set_seconds_left(static_cast<std::uint32_t>(left));
    t.set_car_id(seat.tourCar);
  }
  sendReliable(clock->now(), ss, m);
}

}  // namespace city
