// What the harness reads from the server's log: the "city server started" line and the
// "stats" lines. Only the keys named here are read, so the server may add others.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace load {

using WallTime = std::chrono::system_clock::time_point;

// The value of key in one log line (unquoted), if the line has it.
std::optional<std::string> logValue(std::string_view line, std::string_view key);
// The value of key as a number; 0 when absent or not a number.
double logNumber(std::string_view line, std::string_view key);
// The line's time= stamp.
std::optional<WallTime> logTime(std::string_view line);

// One statistics window, as the "stats" line at its end reports it.
struct StatsWindow {
  WallTime end;
  std::int64_t players = 0, npcCars = 0, people = 0;
  double tickP50Ms = 0, tickP95Ms = 0, tickMaxMs = 0, zonesP95Ms = 0, snapshotsP95Ms = 0;
  double inKbps = 0, outKbpsPerPlayer = 0;
};
std::vector<StatsWindow> statsWindows(std::string_view log);

// The first line with message msg.
std::optional<std::string> firstLine(std::string_view log, std::string_view msg);

}  // namespace load
