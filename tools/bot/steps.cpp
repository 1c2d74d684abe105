// The script steps: one table entry each, with its parser and its runner.
//
// Steps that wait for something (walk-to and every expect) take a trailing "within S": they
// keep trying for S seconds. An expect without it is checked once, at its first call; one
// that reads the snapshot first waits for the first snapshot to arrive. The messages of
// "expect message" and "expect notice" are matched in the order they arrived, each at most
// once, from the first one no earlier expect has matched.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>

#include "base/format.h"
#include "bot/script.h"

namespace bot {
namespace {

namespace pb = google::protobuf;
using kiv::city::CityReliable;

// walk-to is done this near its target.
constexpr double arriveBlocks = 1.5;
// walk-to person is done this near the person (within a punch's reach: two body radii and
// the fist) and facing it this closely (inside the punch cone).
constexpr double punchBlocks = 0.7;
constexpr double facingRadians = 0.3;
// walk-to person turns to another person this much nearer than its target.
constexpr double switchBlocks = 3;
// to-stop lines the bus up this far behind the stop, with at most this much sideways offset,
// and goes round again after overshooting it by more than this.
constexpr double lineUpBlocks = 15;
constexpr double lineSideBlocks = 3;
constexpr double stopOvershootBlocks = 3;
// A car stands when slower than this, blocks per second.
constexpr double standSpeed = 0.3;

base::Result<double> number(const std::string& w) {
  double v = 0;
  auto r = std::from_chars(w.data(), w.data() + w.size(), v);
  if (r.ec != std::errc() || r.ptr != w.data() + w.size() || !std::isfinite(v))
    return base::fail("bad number \"" + w + "\"");
  return v;
}

base::Result<double> seconds(const std::string& w) {
  auto v = number(w);
  if (v && *v < 0) return base::fail("bad number \"" + w + "\" (seconds are not negative)");
  return v;
}

// Takes a trailing "within S" off the words.
base::Result<std::optional<double>> within(Args& a) {
  const std::size_t n = a.words.size();
  if (n < 2 || a.words[n - 2] != "within") return std::optional<double>{};
  auto s = seconds(a.words[n - 1]);
  if (!s) return base::fail(s.error());
  a.words.resize(n - 2);
  return std::optional<double>{*s};
}

// An expect's verdict for this tick: passed when it holds, else still trying while its time
// lasts.
Status verdict(bool holds, const std::optional<double>& limit, Tick& t, const std::string& why) {
  if (holds) return Status::passed;
  if (limit && t.elapsed < *limit) return Status::running;
  t.why = limit ? why + " within " + base::formatFloat(*limit) + " s" : why;
  return Status::failed;
}

// Buttons
struct button {
  std::string_view name;
  void (*press)(wire::Input&);
};
const button buttons[] = {
    {"brake", [](wire::Input& in) { in.Brake = true; }},   {"use", [](wire::Input& in) { in.Use = true; }},
    {"attack", [](wire::Input& in) { in.Attack = true; }}, {"hold", [](wire::Input& in) { in.Hold = true; }},
    {"cancel", [](wire::Input& in) { in.Cancel = true; }}, {"lights", [](wire::Input& in) { in.Lights = true; }},
    {"select1", [](wire::Input& in) { in.Select = 1; }},   {"select2", [](wire::Input& in) { in.Select = 2; }},
    {"select3", [](wire::Input& in) { in.Select = 3; }},
};

base::Result<const button*> buttonNamed(const std::string& w) {
  for (const button& b : buttons)
    if (b.name == w) return &b;
  return base::fail("unknown button \"" + w + "\"");
}

// Comparisons
enum class op { eq, ne, lt, le, gt, ge, changed };

base::Result<op> opNamed(std::string_view w) {
  static constexpr std::pair<std::string_view, op> ops[] = {{"=", op::eq},  {"==", op::eq},          {"!=", op::ne},
                                                            {"<", op::lt},  {"<=", op::le},          {">", op::gt},
                                                            {">=", op::ge}, {"changed", op::changed}};
  for (auto [name, o] : ops)
    if (name == w) return o;
  return base::fail("unknown comparison \"" + std::string(w) + "\"");
}

bool compare(double a, op o, double b) {
  switch (o) {
    case op::eq: return a == b;
    case op::ne: return a != b;
    case op::lt: return a < b;
    case op::le: return a <= b;
    case op::gt: return a > b;
    case op::ge: return a >= b;
    case op::changed: return a != b;
  }
  return false;
}

// A value as a number: true and false are 1 and 0.
base::Result<double> valueOf(const std::string& w) {
  if (w == "true") return 1.0;
  if (w == "false") return 0.0;
  return number(w);
}

// One condition "FIELD OP VALUE", from one compact word ("health>=50") or separate words
// ("health >= 50", "id changed").
struct condition {
  std::string field;
  op how = op::eq;
  std::string value;
};

base::Result<condition> conditionOf(const std::vector<std::string>& w) {
  condition c;
  if (w.size() == 3 || (w.size() == 2 && w[1] == "changed")) {
    auto o = opNamed(w[1]);
    if (!o) return base::fail(o.error());
    c = {w[0], *o, w.size() == 3 ? w[2] : ""};
    return c;
  }
  if (w.size() != 1) return base::fail("want FIELD OP VALUE");
  const std::string& s = w[0];
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '[') ++depth;
    if (s[i] == ']') --depth;
    if (depth > 0 || std::string_view("=!<>").find(s[i]) == std::string_view::npos) continue;
    const std::size_t len = i + 1 < s.size() && s[i + 1] == '=' ? 2 : 1;
    auto o = opNamed(s.substr(i, len));
    if (!o) return base::fail(o.error());
    c = {s.substr(0, i), *o, s.substr(i + len)};
    if (c.field.empty()) return base::fail("no field in \"" + s + "\"");
    return c;
  }
  return base::fail("no comparison in \"" + s + "\"");
}

// drive THROTTLE STEER SECONDS [BUTTON...]
base::Result<Run> parseDrive(Args& a) {
  if (a.words.size() < 3) return base::fail("too few words");
  auto throttle = number(a.words[0]), steer = number(a.words[1]);
  auto secs = seconds(a.words[2]);
  if (!throttle) return base::fail(throttle.error());
  if (!steer) return base::fail(steer.error());
  if (!secs) return base::fail(secs.error());
  if (std::fabs(*throttle) > 1 || std::fabs(*steer) > 1) return base::fail("throttle and steer are -1 to 1");
  wire::Input in;
  in.Throttle = static_cast<std::int8_t>(std::lround(*throttle * 127));
  in.Steer = static_cast<std::int8_t>(std::lround(*steer * 127));
  for (std::size_t i = 3; i < a.words.size(); ++i) {
    auto b = buttonNamed(a.words[i]);
    if (!b) return base::fail(b.error());
    (*b)->press(in);
  }
  return Run([in, s = *secs](Tick& t) {
    if (t.elapsed >= s) return Status::passed;
    t.input = in;
    return Status::running;
  });
}

// wait S
base::Result<Run> parseWait(Args& a) {
  if (a.words.size() != 1) return base::fail("want one number");
  auto s = seconds(a.words[0]);
  if (!s) return base::fail(s.error());
  return Run([s = *s](Tick& t) { return t.elapsed >= s ? Status::passed : Status::running; });
}

// press BUTTON [S]: held for S seconds, or for one input.
base::Result<Run> parsePress(Args& a) {
  if (a.words.empty() || a.words.size() > 2) return base::fail("want a button and maybe seconds");
  auto b = buttonNamed(a.words[0]);
  if (!b) return base::fail(b.error());
  std::optional<double> secs;
  if (a.words.size() == 2) {
    auto s = seconds(a.words[1]);
    if (!s) return base::fail(s.error());
    secs = *s;
  }
  return Run([b = *b, secs](Tick& t) {
    if (secs ? t.elapsed >= *secs : !t.first) return Status::passed;
    b->press(t.input);
    return Status::running;
  });
}

// The own position and heading of a snapshot.
struct pose {
  double x = 0, y = 0, h = 0;
  bool onFoot = false;
};

// Steers the body or the car at (tx, ty); true once within arriveBlocks.
bool steerTo(const pose& me, double tx, double ty, wire::Input& in) {
  const double dx = tx - me.x, dy = ty - me.y, d = std::hypot(dx, dy);
  if (d <= arriveBlocks) return true;
  const double diff = std::remainder(std::atan2(dy, dx) - me.h, 2 * std::numbers::pi);
  auto steer = [](double v) { return static_cast<std::int8_t>(std::lround(std::clamp(v, -1.0, 1.0) * 127)); };
  if (me.onFoot) {
    in.Steer = steer(3 * diff);
    in.Throttle = static_cast<std::int8_t>(std::fabs(diff) < 1.2 ? 127 : 30);
    return false;
  }
  // A car turns only while it moves: it backs up to a target close behind it, and slows down
  // on the way in so as not to overshoot.
  if (std::fabs(diff) > std::numbers::pi / 2 && d < 8) {
    in.Steer = steer(-2 * diff);
    in.Throttle = -80;
    return false;
  }
  in.Steer = steer(2 * diff);
  in.Throttle = static_cast<std::int8_t>(std::lround(127 * std::clamp(d / 12, 0.3, 1.0)));
  return false;
}

// Walks or drives straight at (x, y) until within arriveBlocks.
Run walkToPoint(double x, double y, std::optional<double> limit) {
  return Run([x, y, limit](Tick& t) {
    if (t.snap == nullptr) return verdict(false, limit, t, "no snapshot");
    const wire::Own& own = t.snap->Own;
    return verdict(
        steerTo({own.X, own.Y, own.H, own.OnFoot}, x, y, t.input), limit, t,
        "still " + base::formatFloat(std::round(std::hypot(x - own.X, y - own.Y) * 10) / 10) + " blocks away");
  });
}

// A stop's or station's number K among the n the map (-map) has.
base::Result<std::size_t> placeIndex(const Args& a, const std::string& w, std::size_t n, std::string_view what) {
  if (a.map == nullptr) return base::fail(std::string(what) + " numbers need the bot's -map DIR");
  auto v = number(w);
  if (!v || *v < 0 || *v != std::floor(*v) || *v >= static_cast<double>(n))
    return base::fail(base::format("no %s %q: the map has %d", std::string(what), w, n));
  return static_cast<std::size_t>(*v);
}

// walk-to person [hold]: the nearest other person, followed while in sight, until within a
// punch's reach of it and facing it; it slows down on the way in so as not to run into it. It
// keeps its target unless another comes clearly nearer (pedestrians are made far from players
// and wander in). With hold it holds the hold key all the way, up to the tick it arrives, so a
// robbery starts as soon as someone is in reach (and a robbed passer-by stands still); a
// robbery under way ends the walk there, so as not to break it off by walking on.
Run walkToPerson(std::optional<double> limit, bool hold) {
  return Run([limit, hold, target = std::uint32_t{0}](Tick& t) mutable {
    t.input.Hold = hold;
    if (t.snap == nullptr) return verdict(false, limit, t, "no snapshot");
    const wire::Own& own = t.snap->Own;
    if (!own.OnFoot) return verdict(false, limit, t, "not on foot");
    if (hold && own.Robbing > 0) return Status::passed;
    std::optional<std::pair<double, double>> at, nearest;
    double best = INFINITY;
    std::uint32_t pick = 0;
    for (const wire::Slotted& e : t.snap->Entities) {
      if (e.Kind != wire::KindPerson || e.ID == own.ID) continue;
      const double x = e.X / 64.0, y = e.Y / 64.0;
      if (e.ID == target) at = {x, y};
      if (const double d = std::hypot(x - own.X, y - own.Y); d < best) best = d, pick = e.ID, nearest = {x, y};
    }
    if (nearest && (!at || best + switchBlocks < std::hypot(at->first - own.X, at->second - own.Y)))
      target = pick, at = nearest;
    if (!at) return verdict(false, limit, t, target == 0 ? "no person seen" : "person out of sight");
    const double dx = at->first - own.X, dy = at->second - own.Y, d = std::hypot(dx, dy);
    const double diff = std::remainder(std::atan2(dy, dx) - own.H, 2 * std::numbers::pi);
    const bool facing = std::fabs(diff) < facingRadians;
    if (d <= punchBlocks && facing) return Status::passed;
    t.input.Steer = static_cast<std::int8_t>(std::lround(std::clamp(3 * diff, -1.0, 1.0) * 127));
    if (d > punchBlocks && std::fabs(diff) < 1.2)
      t.input.Throttle = static_cast<std::int8_t>(std::lround(127 * std::clamp(d / 4, 0.2, 1.0)));
    return verdict(false, limit, t,
                   base::format("person %d still %s blocks away", target, base::formatFloat(std::round(d * 10) / 10)));
  });
}

// walk-to branch K: to bank branch K (from 0) of the welcome's list.
base::Result<Run> walkToBranch(Args& a, std::optional<double> limit) {
  if (a.words.size() != 2) return base::fail("want \"branch K\"");
  auto k = number(a.words[1]);
  if (!k || *k < 0 || *k != std::floor(*k) || *k > 1e6) return base::fail("bad branch \"" + a.words[1] + "\"");
  return Run([k = static_cast<int>(*k), limit](Tick& t) {
    if (t.snap == nullptr) return verdict(false, limit, t, "no snapshot");
    const kiv::city::CityWelcome* wm = nullptr;
    for (const CityReliable& m : t.inbox)
      if (m.has_welcome()) wm = &m.welcome();
    if (wm == nullptr || k >= wm->branches_size())
      return verdict(false, limit, t, base::format("no branch %d in the welcome", k));
    const kiv::city::Branch& b = wm->branches(k);
    const wire::Own& own = t.snap->Own;
    return verdict(steerTo({own.X, own.Y, own.H, own.OnFoot}, b.x(), b.y(), t.input), limit, t,
                   base::format("branch %d still %s blocks away", k,
                                base::formatFloat(std::round(std::hypot(b.x() - own.X, b.y() - own.Y) * 10) / 10)));
  });
}

// walk-to X Y | walk-to car [other] | walk-to money | walk-to person [hold] | walk-to station K | walk-to branch K,
// [within S]
base::Result<Run> parseWalkTo(Args& a) {
  auto limit = within(a);
  if (!limit) return base::fail(limit.error());
  if (!a.words.empty() && a.words[0] == "branch") return walkToBranch(a, *limit);
  if (!a.words.empty() && a.words[0] == "person") {
    if (a.words.size() > 2 || (a.words.size() == 2 && a.words[1] != "hold"))
      return base::fail("want \"person\" or \"person hold\"");
    return walkToPerson(*limit, a.words.size() == 2);
  }
  if (!a.words.empty() && (a.words[0] == "car" || a.words[0] == "money")) {
    const bool money = a.words[0] == "money";
    if (money && a.words.size() != 1) return base::fail("want \"money\" alone");
    if (a.words.size() > 2 || (a.words.size() == 2 && a.words[1] != "other"))
      return base::fail("want \"car\" or \"car other\"");
    const bool other = a.words.size() == 2;
    const std::uint8_t kind = money ? wire::KindMoney : wire::KindCar;
    return Run([other, kind, limit = *limit, target = std::uint32_t{0}, tx = 0.0, ty = 0.0](Tick& t) mutable {
      if (t.snap == nullptr) return verdict(false, limit, t, "no snapshot");
      const wire::Own& own = t.snap->Own;
      // The nearest one is chosen once and then followed while it stays in sight.
      std::uint32_t pick = target;
      double best = INFINITY;
      for (const wire::Slotted& e : t.snap->Entities) {
        if (e.Kind != kind || e.ID == own.ID) continue;
        const double x = e.X / 64.0, y = e.Y / 64.0;
        if (target != 0) {
          if (e.ID == target) tx = x, ty = y;
          continue;
        }
        if (other && t.drove->contains(e.ID)) continue;
        if (const double d = std::hypot(x - own.X, y - own.Y); d < best) {
          best = d;
          pick = e.ID;
          tx = x;
          ty = y;
        }
      }
      target = pick;
      if (target == 0)
        return verdict(false, limit, t,
                       kind == wire::KindMoney ? "no money seen"
                       : other                 ? "no other car seen"
                                               : "no car seen");
      const pose me{own.X, own.Y, own.H, own.OnFoot};
      return verdict(
          steerTo(me, tx, ty, t.input), limit, t,
          base::format(kind == wire::KindMoney ? "money %d still %s blocks away" : "car %d still %s blocks away",
                       target, base::formatFloat(std::round(std::hypot(tx - own.X, ty - own.Y) * 10) / 10)));
    });
  }
  if (!a.words.empty() && a.words[0] == "station") {
    if (a.words.size() != 2) return base::fail("want \"station K\"");
    auto k = placeIndex(a, a.words[1], a.map == nullptr ? 0 : a.map->stations.size(), "station");
    if (!k) return base::fail(k.error());
    const auto [x, y] = a.map->stations[*k];
    return walkToPoint(x, y, *limit);
  }
  if (a.words.size() != 2) return base::fail("want X Y or car (or person, or station K)");
  auto x = number(a.words[0]), y = number(a.words[1]);
  if (!x) return base::fail(x.error());
  if (!y) return base::fail(y.error());
  return walkToPoint(*x, *y, *limit);
}

// to-stop K [within S]: drives to stop K's bus point coming along its direction of travel
// (first round to a point behind the stop when not already in line), then brakes and passes
// once the car stands there.
base::Result<Run> parseToStop(Args& a) {
  auto limit = within(a);
  if (!limit) return base::fail(limit.error());
  if (a.words.size() != 1) return base::fail("want a stop number");
  auto k = placeIndex(a, a.words[0], a.map == nullptr ? 0 : a.map->stops.size(), "stop");
  if (!k) return base::fail(k.error());
  const MapPoints::stop st = a.map->stops[*k];
  const double n = std::hypot(st.dx, st.dy);
  const double dx = n > 0 ? st.dx / n : 1, dy = n > 0 ? st.dy / n : 0;
  return Run([st, dx, dy, limit = *limit, lined = false](Tick& t) mutable {
    if (t.snap == nullptr) return verdict(false, limit, t, "no snapshot");
    const wire::Own& own = t.snap->Own;
    if (own.OnFoot) return verdict(false, limit, t, "not in a car");
    const double ex = st.bx - own.X, ey = st.by - own.Y, d = std::hypot(ex, ey);
    const double along = ex * dx + ey * dy, side = ey * dx - ex * dy;
    const double aligned = std::cos(own.H) * dx + std::sin(own.H) * dy;
    const double speed = std::hypot(own.VX, own.VY);
    const std::string why = "still " + base::formatFloat(std::round(d * 10) / 10) + " blocks from the stop";
    if (along < -stopOvershootBlocks) lined = false;
    if (!lined && aligned > 0.85 && along > 0 && std::fabs(side) < lineSideBlocks) lined = true;
    if (!lined) {
      const double ax = st.bx - lineUpBlocks * dx, ay = st.by - lineUpBlocks * dy;
      if (steerTo({own.X, own.Y, own.H, false}, ax, ay, t.input) || std::hypot(ax - own.X, ay - own.Y) < 4)
        lined = true;
      return verdict(false, limit, t, why);
    }
    if (along <= 1 || d <= arriveBlocks) {
      t.input = {};
      t.input.Brake = true;
      return verdict(speed < standSpeed && d <= 4 && aligned > 0.6, limit, t, why);
    }
    steerTo({own.X, own.Y, own.H, false}, st.bx, st.by, t.input);
    // Slow enough on the way in to stand within the stop's reach.
    if (speed > std::max(2.0, 0.8 * along)) {
      t.input.Throttle = 0;
      t.input.Brake = true;
    } else {
      t.input.Throttle = static_cast<std::int8_t>(std::lround(127 * std::clamp(along / 12, 0.2, 1.0)));
    }
    return verdict(false, limit, t, why);
  });
}

// walk-to entity ID [within S]: walks (or drives) to the entity with this identifier, which
// must stay in sight, until within arriveBlocks of it.
base::Result<Run> parseWalkToEntity(Args& a) {
  auto limit = within(a);
  if (!limit) return base::fail(limit.error());
  if (a.words.size() != 1) return base::fail("want one entity identifier");
  auto id = number(a.words[0]);
  if (!id || *id < 1 || *id > 4294967295.0 || *id != std::floor(*id))
    return base::fail("bad entity identifier \"" + a.words[0] + "\"");
  return Run([target = static_cast<std::uint32_t>(*id), limit = *limit](Tick& t) {
    if (t.snap == nullptr) return verdict(false, limit, t, "no snapshot");
    const wire::Own& own = t.snap->Own;
    for (const wire::Slotted& e : t.snap->Entities) {
      if (e.ID != target || e.ID == own.ID) continue;
      const double x = e.X / 64.0, y = e.Y / 64.0;
      return verdict(steerTo({own.X, own.Y, own.H, own.OnFoot}, x, y, t.input), limit, t,
                     base::format("entity %d still %s blocks away", target,
                                  base::formatFloat(std::round(std::hypot(x - own.X, y - own.Y) * 10) / 10)));
    }
    return verdict(false, limit, t, base::format("entity %d out of sight", target));
  });
}

// to-target [within S]: walks or drives to the target of the newest job message that has one,
// and stops there (a car brakes).
base::Result<Run> parseToTarget(Args& a) {
  auto limit = within(a);
  if (!limit) return base::fail(limit.error());
  if (!a.words.empty()) return base::fail("want no words but \"within S\"");
  return Run([limit = *limit](Tick& t) {
    if (t.snap == nullptr) return verdict(false, limit, t, "no snapshot");
    const kiv::city::CityJob* job = nullptr;
    for (const CityReliable& m : t.inbox)
      if (m.has_job() && m.job().active() && m.job().has_target()) job = &m.job();
    if (job == nullptr) return verdict(false, limit, t, "no job target");
    const wire::Own& own = t.snap->Own;
    const bool there = steerTo({own.X, own.Y, own.H, own.OnFoot}, job->target_x(), job->target_y(), t.input);
    if (there) {
      t.input = {};
      t.input.Brake = !own.OnFoot;
    }
    return verdict(
        there, limit, t,
        "still " +
            base::formatFloat(std::round(std::hypot(job->target_x() - own.X, job->target_y() - own.Y) * 10) / 10) +
            " blocks from the job target");
  });
}

// send CASE [BODY]
base::Result<Run> parseSend(Args& a) {
  if (a.words.empty()) return base::fail("want a message case");
  const pb::FieldDescriptor* f = CityReliable::descriptor()->FindFieldByName(a.words[0]);
  if (f == nullptr || f->message_type() == nullptr) return base::fail("unknown message case \"" + a.words[0] + "\"");
  CityReliable msg;
  pb::Message* body = msg.GetReflection()->MutableMessage(&msg, f);
  const std::size_t at = a.raw.find(a.words[0]);
  const std::string text = at == std::string::npos ? "" : a.raw.substr(at + a.words[0].size());
  struct collector : pb::io::ErrorCollector {
    std::string first;
    void AddError(int, int column, const std::string& message) override {
      if (first.empty()) first = "column " + std::to_string(column + 1) + ": " + message;
    }
  } errors;
  pb::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  if (!parser.ParseFromString(text, body)) return base::fail("bad " + a.words[0] + " body: " + errors.first);
  return Run([msg](Tick& t) {
    t.out.push_back(msg);
    return Status::passed;
  });
}

// Message fields: a path of names, each maybe with [index] (a list) or [key] (a map); a list
// or map named without one stands for its size.
struct segment {
  const pb::FieldDescriptor* field = nullptr;
  std::optional<std::string> at;
};

// A field's value as text and, for numbers, bools and enums, as a number.
struct leaf {
  bool numeric = false;
  double num = 0;
  std::string text;
};

base::Result<std::vector<segment>> pathOf(const pb::Descriptor* d, const std::string& path) {
  std::vector<segment> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    if (d == nullptr) return base::fail("\"" + path + "\" goes past a value");
    const std::size_t stop = path.find_first_of(".[", i);
    const std::string name = path.substr(i, stop - i);
    segment s;
    s.field = d->FindFieldByName(name);
    if (s.field == nullptr) return base::fail("no field \"" + name + "\" in " + d->name());
    i = stop;
    if (i != std::string::npos && path[i] == '[') {
      const std::size_t close = path.find(']', i);
      if (close == std::string::npos) return base::fail("open bracket in \"" + path + "\"");
      if (!s.field->is_repeated()) return base::fail("\"" + name + "\" is no list or map");
      s.at = path.substr(i + 1, close - i - 1);
      if (!s.field->is_map()) {
        std::size_t idx = 0;
        auto r = std::from_chars(s.at->data(), s.at->data() + s.at->size(), idx);
        if (r.ec != std::errc() || r.ptr != s.at->data() + s.at->size())
          return base::fail("bad index in \"" + path + "\"");
      }
      i = close + 1;
    }
    const pb::FieldDescriptor* valueField = s.field->is_map() && s.at ? s.field->message_type()->map_value() : s.field;
    const bool counted = s.field->is_repeated() && !s.at;
    d = counted ? nullptr : valueField->message_type();
    out.push_back(std::move(s));
    if (i == std::string::npos || i >= path.size()) {
      if (d != nullptr) return base::fail("\"" + path + "\" is a message, not a value");
      return out;
    }
    if (counted) return base::fail("\"" + name + "\" needs [index] before a field");
    if (path[i] != '.') return base::fail("bad path \"" + path + "\"");
    ++i;
  }
  return out;
}

leaf scalar(const pb::Message& m, const pb::FieldDescriptor* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  leaf v;
  v.numeric = true;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: v.num = rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f); break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      v.num = static_cast<double>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      v.num = rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      v.num = static_cast<double>(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      v.num = rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT: v.num = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f); break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      v.num = (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? 1 : 0;
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      const pb::EnumValueDescriptor* e = rep ? r->GetRepeatedEnum(m, f, index) : r->GetEnum(m, f);
      v.num = e->number();
      v.text = e->name();
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_STRING:
      v.numeric = false;
      v.text = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      break;
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: break;
  }
  if (v.numeric && v.text.empty()) v.text = base::formatFloat(v.num);
  return v;
}

// The zero value of a field's type, for a list entry or map key that is not there.
leaf zeroOf(const pb::FieldDescriptor* f) {
  if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) return {};
  leaf v{true, 0, "0"};
  if (f->enum_type() != nullptr) v.text = f->enum_type()->value(0)->name();
  return v;
}

// The value a path names in m; an entry that is not there reads as zero, as proto3 has it.
leaf valueAt(const pb::Message& top, const std::vector<segment>& path) {
  const pb::Message* m = &top;
  for (std::size_t k = 0; k < path.size(); ++k) {
    const segment& s = path[k];
    const pb::Reflection* r = m->GetReflection();
    const bool last = k + 1 == path.size();
    if (s.field->is_repeated() && !s.at) return {true, static_cast<double>(r->FieldSize(*m, s.field)), ""};
    if (!s.field->is_repeated()) {
      if (last) return scalar(*m, s.field, -1);
      m = &r->GetMessage(*m, s.field);
      continue;
    }
    const int n = r->FieldSize(*m, s.field);
    int index = -1;
    const pb::Message* entry = nullptr;
    if (s.field->is_map()) {
      const pb::FieldDescriptor* key = s.field->message_type()->map_key();
      for (int j = 0; j < n && entry == nullptr; ++j) {
        const pb::Message& e = r->GetRepeatedMessage(*m, s.field, j);
        if (scalar(e, key, -1).text == *s.at) entry = &e;
      }
      const pb::FieldDescriptor* value = s.field->message_type()->map_value();
      if (entry == nullptr) return last ? zeroOf(value) : leaf{};
      if (last) return scalar(*entry, value, -1);
      m = &entry->GetReflection()->GetMessage(*entry, value);
      continue;
    }
    index = std::atoi(s.at->c_str());
    if (index >= n) return last ? zeroOf(s.field) : leaf{};
    if (last) return scalar(*m, s.field, index);
    m = &r->GetRepeatedMessage(*m, s.field, index);
  }
  return {};
}

struct fieldTest {
  std::string text;  // as written
  std::vector<segment> path;
  op how = op::eq;
  std::string value;
  std::optional<double> num;  // the value as a number, when it is one

  // Numbers compare as numbers; texts, and enums named by their name, as texts.
  bool holds(const pb::Message& m) const {
    const leaf v = valueAt(m, path);
    if (v.numeric && num) return compare(v.num, how, *num);
    return (v.text == value) == (how == op::eq);
  }
};

base::Result<fieldTest> fieldTestOf(const pb::Descriptor* d, const std::string& w) {
  auto c = conditionOf({w});
  if (!c) return base::fail(c.error());
  auto path = pathOf(d, c->field);
  if (!path) return base::fail(path.error());
  fieldTest t;
  t.text = w;
  t.path = std::move(*path);
  t.how = c->how;
  t.value = c->value;
  if (t.how == op::changed) return base::fail("\"changed\" is for expect own and expect seen");
  const pb::FieldDescriptor* leafField = t.path.back().field;
  if (leafField->is_map() && t.path.back().at) leafField = leafField->message_type()->map_value();
  const bool counted = t.path.back().field->is_repeated() && !t.path.back().at;
  const bool text = !counted && (leafField->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING ||
                                 leafField->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM);
  auto num = valueOf(t.value);
  if (num) t.num = *num;
  if (!num && !text) return base::fail(num.error());
  if (text && !num && t.how != op::eq && t.how != op::ne) return base::fail("text compares with = or != only");
  return t;
}

// Finds the first unmatched message that passes the test, and marks it matched.
template <class Fn>
bool matchMessage(Tick& t, Fn&& ok) {
  for (std::size_t i = *t.matched; i < t.inbox.size(); ++i) {
    if (!ok(t.inbox[i])) continue;
    *t.matched = i + 1;
    return true;
  }
  return false;
}

// expect message CASE [FIELD OP VALUE...] [within S]
base::Result<Run> parseExpectMessage(Args& a) {
  auto limit = within(a);
  if (!limit) return base::fail(limit.error());
  if (a.words.empty()) return base::fail("want a message case");
  const pb::FieldDescriptor* f = CityReliable::descriptor()->FindFieldByName(a.words[0]);
  if (f == nullptr || f->message_type() == nullptr) return base::fail("unknown message case \"" + a.words[0] + "\"");
  std::vector<fieldTest> tests;
  for (std::size_t i = 1; i < a.words.size(); ++i) {
    auto ft = fieldTestOf(f->message_type(), a.words[i]);
    if (!ft) return base::fail(ft.error());
    tests.push_back(std::move(*ft));
  }
  return Run([f, tests, limit = *limit](Tick& t) {
    const bool found = matchMessage(t, [&](const CityReliable& m) {
      if (!m.GetReflection()->HasField(m, f)) return false;
      const pb::Message& body = m.GetReflection()->GetMessage(m, f);
      for (const fieldTest& ft : tests)
        if (!ft.holds(body)) return false;
      return true;
    });
    std::string want = f->name();
    for (const fieldTest& ft : tests) want += " " + ft.text;
    return verdict(found, limit, t, "no message " + want);
  });
}

// expect notice TEXT [within S]
base::Result<Run> parseExpectNotice(Args& a) {
  auto limit = within(a);
  if (!limit) return base::fail(limit.error());
  if (a.words.size() != 1) return base::fail("want one text (quote it)");
  return Run([text = a.words[0], limit = *limit](Tick& t) {
    const bool found = matchMessage(t, [&](const CityReliable& m) { return m.has_job() && m.job().notice() == text; });
    return verdict(found, limit, t, "no notice " + base::quote(text));
  });
}

// The own block's fields by name.
struct ownField {
  std::string_view name;
  double (*get)(const wire::Own&);
};
const ownField ownFields[] = {
    {"x", [](const wire::Own& o) { return o.X; }},
    {"y", [](const wire::Own& o) { return o.Y; }},
    {"h", [](const wire::Own& o) { return o.H; }},
    {"vx", [](const wire::Own& o) { return double(o.VX); }},
    {"vy", [](const wire::Own& o) { return double(o.VY); }},
    {"durability", [](const wire::Own& o) { return double(o.Durability); }},
    {"id", [](const wire::Own& o) { return double(o.ID); }},
    {"model", [](const wire::Own& o) { return double(o.Model); }},
    {"health", [](const wire::Own& o) { return double(o.Health); }},
    {"cash", [](const wire::Own& o) { return double(o.Cash); }},
    {"robbing", [](const wire::Own& o) { return double(o.Robbing); }},
    {"air", [](const wire::Own& o) { return double(o.Air); }},
    {"wanted", [](const wire::Own& o) { return double(o.Wanted); }},
    {"raised", [](const wire::Own& o) { return double(o.Raised); }},
    {"on_foot", [](const wire::Own& o) { return double(o.OnFoot); }},
    {"robbed", [](const wire::Own& o) { return double(o.Robbed); }},
    {"upper", [](const wire::Own& o) { return double(o.Upper); }},
    {"passenger", [](const wire::Own& o) { return double(o.Passenger); }},
    {"sel", [](const wire::Own& o) { return double(o.Sel); }},
    {"slot1.weapon", [](const wire::Own& o) { return double(o.Slots[0].Weapon); }},
    {"slot1.ammo", [](const wire::Own& o) { return double(o.Slots[0].Ammo); }},
    {"slot2.weapon", [](const wire::Own& o) { return double(o.Slots[1].Weapon); }},
    {"slot2.ammo", [](const wire::Own& o) { return double(o.Slots[1].Ammo); }},
    {"shots", [](const wire::Own& o) { return double(o.Shots); }},
    {"shot", [](const wire::Own& o) { return double(o.Shot); }},
};

// A number of the snapshot compared with OP, against VALUE or, for "changed", against what
// it was at the step's first snapshot.
struct measured {
  op how = op::eq;
  double value = 0;
  std::optional<double> start;

  bool holds(double now) {
    if (!start) start = now;
    return compare(now, how, how == op::changed ? *start : value);
  }
};

base::Result<measured> measuredOf(const std::string& opWord, const std::string* valueWord) {
  auto o = opNamed(opWord);
  if (!o) return base::fail(o.error());
  measured m;
  m.how = *o;
  if (*o == op::changed) return m;
  if (valueWord == nullptr) return base::fail("want a value after " + opWord);
  auto v = valueOf(*valueWord);
  if (!v) return base::fail(v.error());
  m.value = *v;
  return m;
}

// expect own FIELD OP VALUE | expect own near X Y R, [within S]
base::Result<Run> parseExpectOwn(Args& a) {
  auto limit = within(a);
  if (!limit) return base::fail(limit.error());
  if (a.words.size() == 4 && a.words[0] == "near") {
    auto x = number(a.words[1]), y = number(a.words[2]), r = number(a.words[3]);
    if (!x || !y || !r) return base::fail(!x ? x.error() : !y ? y.error() : r.error());
    return Run([x = *x, y = *y, r = *r, limit = *limit](Tick& t) {
      if (t.snap == nullptr) return Status::running;
      const double d = std::hypot(t.snap->Own.X - x, t.snap->Own.Y - y);
      return verdict(d <= r, limit, t, "own position " + base::formatFloat(std::round(d * 10) / 10) + " blocks away");
    });
  }
  auto c = conditionOf(a.words);
  if (!c) return base::fail(c.error());
  const ownField* field = nullptr;
  for (const ownField& f : ownFields)
    if (f.name == c->field) field = &f;
  if (field == nullptr) return base::fail("no own field \"" + c->field + "\"");
  measured m;
  m.how = c->how;
  if (c->how != op::changed) {
    auto v = valueOf(c->value);
    if (!v) return base::fail(v.error());
    m.value = *v;
  }
  return Run([field, m, limit = *limit, text = c->field](Tick& t) mutable {
    if (t.snap == nullptr) return Status::running;
    const double v = field->get(t.snap->Own);
    return verdict(m.holds(v), limit, t, "own " + text + " is " + base::formatFloat(v));
  });
}

// drive-until THROTTLE STEER FIELD OP VALUE [within S]: the input held until the own field
// holds (a crash: "drive-until 1 0 durability <= 0 within 20").
base::Result<Run> parseDriveUntil(Args& a) {
  auto limit = within(a);
  if (!limit) return base::fail(limit.error());
  if (a.words.size() < 3) return base::fail("want THROTTLE STEER FIELD OP VALUE");
  auto throttle = number(a.words[0]), steer = number(a.words[1]);
  if (!throttle) return base::fail(throttle.error());
  if (!steer) return base::fail(steer.error());
  if (std::fabs(*throttle) > 1 || std::fabs(*steer) > 1) return base::fail("throttle and steer are -1 to 1");
  auto c = conditionOf({a.words.begin() + 2, a.words.end()});
  if (!c) return base::fail(c.error());
  if (c->how == op::changed) return base::fail("want FIELD OP VALUE");
  const ownField* field = nullptr;
  for (const ownField& f : ownFields)
    if (f.name == c->field) field = &f;
  if (field == nullptr) return base::fail("no own field \"" + c->field + "\"");
  auto v = valueOf(c->value);
  if (!v) return base::fail(v.error());
  wire::Input in;
  in.Throttle = static_cast<std::int8_t>(std::lround(*throttle * 127));
  in.Steer = static_cast<std::int8_t>(std::lround(*steer * 127));
  return Run([in, field, how = c->how, value = *v, limit = *limit, text = c->field](Tick& t) {
    if (t.snap != nullptr && compare(field->get(t.snap->Own), how, value)) return Status::passed;
    t.input = in;
    // Without a limit it drives on until the script's -duration ends.
    if (t.snap == nullptr || !limit) return Status::running;
    return verdict(false, limit, t, "own " + text + " is " + base::formatFloat(field->get(t.snap->Own)));
  });
}

// expect cash CHANGE: the change since the step's start, exactly or ">= n" or "<= n".
base::Result<Run> parseExpectCash(Args& a) {
  auto limit = within(a);
  if (!limit) return base::fail(limit.error());
  measured m;
  if (a.words.size() == 1) {
    auto v = number(a.words[0]);
    if (!v) return base::fail(v.error());
    m.value = *v;
  } else if (a.words.size() == 2 && (a.words[0] == ">=" || a.words[0] == "<=")) {
    auto mm = measuredOf(a.words[0], &a.words[1]);
    if (!mm) return base::fail(mm.error());
    m = *mm;
  } else {
    return base::fail("want N, >= N or <= N");
  }
  return Run([m, limit = *limit, start = std::optional<double>{}](Tick& t) mutable {
    if (t.snap == nullptr) return Status::running;
    const double cash = t.snap->Own.Cash;
    if (!start) start = cash;
    const double change = cash - *start;
    return verdict(compare(change, m.how, m.value), limit, t, "cash changed by " + base::formatFloat(change));
  });
}

// expect seen KIND OP N [model M] [near X Y R | near me R] [within S]
base::Result<Run> parseExpectSeen(Args& a) {
  static constexpr std::pair<std::string_view, std::uint8_t> kinds[] = {
      {"car", wire::KindCar},   {"person", wire::KindPerson},   {"money", wire::KindMoney}, {"arms", wire::KindArms},
      {"shot", wire::KindShot}, {"missile", wire::KindMissile}, {"fire", wire::KindFire}};
  auto limit = within(a);
  if (!limit) return base::fail(limit.error());
  if (a.words.size() < 2) return base::fail("want KIND OP N");
  std::optional<std::uint8_t> kind;
  for (auto [name, k] : kinds)
    if (name == a.words[0]) kind = k;
  if (!kind) return base::fail("unknown kind \"" + a.words[0] + "\"");
  auto m = measuredOf(a.words[1], a.words.size() > 2 ? &a.words[2] : nullptr);
  if (!m) return base::fail(m.error());
  std::size_t i = m->how == op::changed ? 2 : 3;
  std::optional<double> model;
  std::optional<std::array<double, 3>> near;
  std::optional<double> nearMe;  // within this many blocks of the own avatar
  while (i < a.words.size()) {
    if (a.words[i] == "model" && i + 1 < a.words.size()) {
      auto v = number(a.words[i + 1]);
      if (!v) return base::fail(v.error());
      model = *v;
      i += 2;
    } else if (a.words[i] == "near" && i + 2 < a.words.size() && a.words[i + 1] == "me") {
      auto r = number(a.words[i + 2]);
      if (!r) return base::fail(r.error());
      nearMe = *r;
      i += 3;
    } else if (a.words[i] == "near" && i + 3 < a.words.size()) {
      std::array<double, 3> n{};
      for (int k = 0; k < 3; ++k) {
        auto v = number(a.words[i + 1 + static_cast<std::size_t>(k)]);
        if (!v) return base::fail(v.error());
        n[static_cast<std::size_t>(k)] = *v;
      }
      near = n;
      i += 4;
    } else {
      return base::fail("unknown filter \"" + a.words[i] + "\"");
    }
  }
  return Run([kind = *kind, m = *m, model, near, nearMe, limit = *limit, name = a.words[0]](Tick& t) mutable {
    if (t.snap == nullptr) return Status::running;
    int n = 0;
    for (const wire::Slotted& e : t.snap->Entities) {
      if (e.Kind != kind || e.ID == t.snap->Own.ID) continue;
      if (model && e.Model != *model) continue;
      if (near && std::hypot(e.X / 64.0 - (*near)[0], e.Y / 64.0 - (*near)[1]) > (*near)[2]) continue;
      if (nearMe && std::hypot(e.X / 64.0 - t.snap->Own.X, e.Y / 64.0 - t.snap->Own.Y) > *nearMe) continue;
      ++n;
    }
    return verdict(m.holds(n), limit, t, base::format("saw %d %s", n, name));
  });
}

const StepKind kinds[] = {
    {"drive", "drive THROTTLE STEER SECONDS [BUTTON...]", parseDrive},
    {"drive-until", "drive-until THROTTLE STEER FIELD OP VALUE [within S]", parseDriveUntil},
    {"wait", "wait SECONDS", parseWait},
    {"press", "press BUTTON [SECONDS]", parsePress},
    {"walk-to",
     "walk-to X Y | walk-to car [other] | walk-to money | walk-to person [hold] | walk-to station K | walk-to branch "
     "K, [within S]",
     parseWalkTo},
    {"to-stop", "to-stop K [within S]", parseToStop},
    {"to-target", "to-target [within S]", parseToTarget},
    {"walk-to entity", "walk-to entity ID [within S]", parseWalkToEntity},
    {"send", "send CASE [BODY]", parseSend},
    {"expect message", "expect message CASE [FIELD OP VALUE...] [within S]", parseExpectMessage},
    {"expect notice", "expect notice TEXT [within S]", parseExpectNotice},
    {"expect own", "expect own FIELD OP VALUE | expect own near X Y R, [within S]", parseExpectOwn},
    {"expect cash", "expect cash N | >= N | <= N [within S]", parseExpectCash},
    {"expect seen", "expect seen KIND OP N [model M] [near X Y R | near me R] [within S]", parseExpectSeen},
};

}  // namespace

std::span<const StepKind> stepKinds() { return kinds; }

}  // namespace bot
