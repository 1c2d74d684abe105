// The offline campaign: the mission phone, the offer there, the progress record that rides
// in a mission's pay entry, and the campaign message.
//
// Progress moves only once the pay entry, which carries the record change, is applied: a
// refused or conflicting entry pays nothing and leaves the step where it was, and after a
// conflict (or a failed read) the record is read again before the next mission is offered.
#include "city/campaign.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "city/server.h"
#include "ledger/entry.h"

namespace city {

base::Result<Campaign> LoadCampaign(const std::string& path) {
  Campaign c;
  if (auto r = base::json::loadFile(path, "campaign", c); !r) return base::fail(r.error());
  if (c.Missions.empty()) return base::fail(base::Error("campaign: no missions"));
  return c;
}

namespace {

std::string recordValue(std::int64_t step) { return base::json::encode(campaignRec{step}); }

}  // namespace

const Mission* Server::mission(const session& ss) const {
  const campaignSeat& c = ss.camp;
  if (!c.campaign || !campaignRules || c.campStep < 0) return nullptr;
  if (static_cast<std::uint64_t>(c.campStep) >= campaignRules->Missions.size()) return nullptr;
  return &campaignRules->Missions[static_cast<std::size_t>(c.campStep)];
}

campaignRead Server::loadCampaign(const ledger::Context& ctx, const std::string& player) {
  campaignRead out;
  auto v = bank->Record(ctx, campaignKey(player));
  if (!v) {
    log.error("read campaign", {{"err", v.error()}});
    out.ok = false;
    return out;
  }
  if (!v->empty()) {
    campaignRec rec;
    if (base::json::decodeInto(*v, rec)) out.step = rec.step;
  }
  out.raw = std::move(*v);
  return out;
}

void Server::takeCampaign(session& ss, bool asked, const campaignRead& r) {
  campaignSeat& c = ss.camp;
  c.campaign = asked && campaignRules.has_value();
  c.campStep = r.step;
  c.campRaw = r.raw;
  c.stale = c.campaign && !r.ok;
  c.campPhone = -1;
  c.told = false;
}

void Server::rereadCampaign(const std::shared_ptr<session>& ss) {
  ss->camp.reading = true;
  std::shared_ptr<session> s = ss;
  const std::string player = ss->player;
  async(
      [this, s, player](const ledger::Context& ctx) -> Completion {
        campaignRead r = loadCampaign(ctx, player);
        return [this, s, r] {
          campaignSeat& c = s->camp;
          c.reading = false;
          if (!r.ok) {
            // Tried again after a cooldown, so a bank that is down is not asked every tick.
            s->jobs.jobCooldown = tick + cfg.secondsToTicks(jobs.GiverCooldown);
            return;
          }
          takeCampaign(*s, true, r);
        };
      },
      [this, s] {
        s->camp.reading = false;
        s->jobs.jobCooldown = tick + cfg.secondsToTicks(jobs.GiverCooldown);
      });
}

std::int64_t Server::missionPhone(const std::string& gang, double x, double y) const {
  std::int64_t best = -1;
  double bestD2 = 0;
  for (std::size_t i = 0; i < places.Phones.size(); ++i) {
    const std::string none;
    const std::string& g = i < phoneGang.size() ? phoneGang[i] : none;
    if (g != gang) continue;
    const double dx = places.Phones[i].X - x, dy = places.Phones[i].Y - y;
    const double d2 = dx * dx + dy * dy;
    if (best < 0 || d2 < bestD2) {
      best = static_cast<std::int64_t>(i);
      bestD2 = d2;
    }
  }
  return best;
}

bool Server::campaignOffer(const std::shared_ptr<session>& ss, double x, double y) {
  campaignSeat& c = ss->camp;
  if (!c.campaign || c.paying || c.reading) return false;
  if (c.stale) {
    if (tick >= ss->jobs.jobCooldown) rereadCampaign(ss);
    return false;
  }
  const Mission* m = mission(*ss);
  if (m == nullptr) return false;
  const bool valid = c.campPhone >= 0 && static_cast<std::uint64_t>(c.campPhone) < places.Phones.size();
  if (!valid) {
    const std::int64_t p = missionPhone(m->Gang, x, y);
    // Without a phone of the gang the search finds nothing again every tick: the client
    // hears it once.
    if (p >= 0 || !c.told) {
      c.campPhone = p;
      c.told = true;
      sendCampaign(ss, {});
      if (!connected(ss)) return false;
    }
  }
  if (c.campPhone < 0 || !ss->onFoot || tick < ss->jobs.jobCooldown) return false;
  const Point& at = places.Phones[static_cast<std::size_t>(c.campPhone)];
  const double dx = at.X - x, dy = at.Y - y;
  if (!(jobs.GiverRadius >= 0) || dx * dx + dy * dy > jobs.GiverRadius * jobs.GiverRadius) return false;
  // A goal this server cannot run now (no van, no burglary, no service vehicle) gives nothing.
  if (jobAvailable(m->Job)) {
    sendCampaign(ss, m->Briefing);
    if (!connected(ss)) return true;
    giveJob(ss, m->Job, m->Gang, x, y, true);
  }
  if (!ss->jobs.job) ss->jobs.jobCooldown = tick + cfg.secondsToTicks(jobs.GiverCooldown);
  return true;
}

std::vector<ledger::Record> Server::campaignRecords(session& ss) {
  if (mission(ss) == nullptr) return {};
  ss.camp.paying = true;
  return {ledger::Record{campaignKey(ss.player), ss.camp.campRaw, recordValue(ss.camp.campStep + 1)}};
}

void Server::campaignSettled(const std::shared_ptr<session>& ss, const base::Result<void>& r) {
  campaignSeat& c = ss->camp;
  c.paying = false;
  if (!r) {
    log.error("save campaign", {{"err", r.error()}});
    if (base::is(r.error(), ledger::ErrConflict)) c.stale = true;
    return;
  }
  campaignDone(ss);
}

void Server::campaignDone(const std::shared_ptr<session>& ss) {
  const Mission* m = mission(*ss);
  if (m == nullptr) return;
  campaignSeat& c = ss->camp;
  ++c.campStep;
  c.campRaw = recordValue(c.campStep);
  c.campPhone = -1;
  c.told = false;
  std::vector<std::string> lines = m->After;
  if (static_cast<std::uint64_t>(c.campStep) >= campaignRules->Missions.size())
    lines.insert(lines.end(), campaignRules->Ending.begin(), campaignRules->Ending.end());
  if (connected(ss)) sendCampaign(ss, lines);
}

void Server::sendCampaign(const std::shared_ptr<session>& ss, std::span<const std::string> lines) {
  const campaignSeat& c = ss->camp;
  if (!c.campaign || !campaignRules) return;
  const std::size_t total = campaignRules->Missions.size();
  kiv::city::CityReliable msg;
  kiv::city::CityCampaign& cm = *msg.mutable_campaign();
  const auto clamp32 = [](std::int64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
  };
  cm.set_step(clamp32(c.campStep));
  cm.set_total(clamp32(static_cast<std::int64_t>(total)));
  cm.set_ended(c.campStep >= static_cast<std::int64_t>(total));
  if (const Mission* m = mission(*ss);
      m != nullptr && c.campPhone >= 0 && static_cast<std::uint64_t>(c.campPhone) < places.Phones.size()) {
    const Point& p = places.Phones[static_cast<std::size_t>(c.campPhone)];
    cm.set_has_target(true);
    cm.set_x(p.X);
    cm.set_y(p.Y);
    cm.set_gang(m->Gang);
  }
  for (const std::string& l : lines) cm.add_lines(tr(ss.get(), l));
  sendReliable(clock->now(), ss, msg);
}

}  // namespace city
