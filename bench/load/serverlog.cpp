/*
 * Picks values out of key=value log text, with each lookup resting on one scanner, logValue. The
 * text is cut into line views, a line is chosen by its msg value, and its stamp and numbers are
 * then read by key. Each lookup scans the line from its start, so the order of keys doesn't
 * matter.
 */
#include "load/serverlog.h"

#include <charconv>
#include <ctime>

namespace load {
namespace {

// The views point into text, so they are valid only as long as it is. "a\nb\n" gives "a" and "b",
// with no empty line at the end.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool isMsg(std::string_view line, std::string_view msg) {
  auto m = logValue(line, "msg");
  return m && *m == msg;
}

}  // namespace

std::optional<std::string> logValue(std::string_view line, std::string_view key) {
  // Keys start the line or follow a space; a quoted value runs to the closing quote that no
  // backslash escapes.
  for (std::size_t at = 0; (at = line.find(key, at)) != std::string_view::npos; at += key.size()) {
    const auto eq = at + key.size();
    // Rejects a hit inside a longer key: "players" doesn't match "max_players=3" or
    // "players_max=3".
    if ((at > 0 && line[at - 1] != ' ') || eq >= line.size() || line[eq] != '=') continue;
    std::string out;
    std::size_t i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        // Drops the backslash and takes the next character as it stands, so an escaped quote
        // doesn't end the value.
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        out += line[i];
      }
      return out;
    }
    const auto end = line.find(' ', i);
    return std::string(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
  }
  return std::nullopt;
}

double logNumber(std::string_view line, std::string_view key) {
  auto v = logValue(line, key);
  double d = 0;
  // from_chars leaves d alone when it can't parse, which keeps the 0; "12ms" gives 12.
  if (v) std::from_chars(v->data(), v->data() + v->size(), d);
  return d;
}

std::optional<WallTime> logTime(std::string_view line) {
  auto v = logValue(line, "time");
  std::tm tm{};
  int ms = 0;
  if (!v || std::sscanf(v->c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return std::nullopt;
  // tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, whatever the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

std::vector<StatsWindow> statsWindows(std::string_view log) {
  std::vector<StatsWindow> out;
  for (auto line : lines(log)) {
    if (!isMsg(line, "stats")) continue;
    auto t = logTime(line);
    // A window without a readable end is dropped, while a missing number only becomes 0.
    if (!t) continue;
    out.push_back({.end = *t,
                   .players = static_cast<std::int64_t>(logNumber(line, "players")),
                   .npcCars = static_cast<std::int64_t>(logNumber(line, "npc_cars")),
                   .people = static_cast<std::int64_t>(logNumber(line, "people")),
                   .tickP50Ms = logNumber(line, "tick_p50_ms"),
                   .tickP95Ms = logNumber(line, "tick_p95_ms"),
                   .tickMaxMs = logNumber(line, "tick_max_ms"),
                   .zonesP95Ms = logNumber(line, "zones_p95_ms"),
                   .snapshotsP95Ms = logNumber(line, "snapshots_p95_ms"),
                   .inKbps = logNumber(line, "in_kbps"),
                   .outKbpsPerPlayer = logNumber(line, "out_kbps_per_player")});
  }
  return out;
}

std::optional<std::string> firstLine(std::string_view log, std::string_view msg) {
  for (auto line : lines(log))
    if (isMsg(line, msg)) return std::string(line);
  return std::nullopt;
}

}  // namespace load
