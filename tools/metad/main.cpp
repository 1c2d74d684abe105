// build/metad: the meta service double as a program, for trying the online mode by hand.
//   metad -addr 127.0.0.1:8870 -start-cash 500 -tickets t1=ann,t2=bob   (secret in KIV_CITY_SECRET)
// Logs "metad listening" with the address, then one line per call; stops on an interrupt.
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/process.h"
#include "metad/metad.h"

namespace {

// The pieces are views into s, so the string behind it must outlive them. Empty input gives no
// pieces, and a trailing separator adds none: "a,,b," gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before d.start creates threads, since a new thread inherits the signal mask of its
  // creator.
  base::blockStopSignals();
  std::string addr = "127.0.0.1:8870", secret, tickets, refuse;
  std::int64_t startCash = 500;
  base::Flags flags("metad");
  flags.text("addr", &addr, "TCP listen address (port 0: any free port)");
  flags.text("secret", &secret, "the city secret every call must carry (or KIV_CITY_SECRET)", true);
  flags.integer("start-cash", &startCash, "cash credited to a player at the first redeem");
  flags.text("tickets", &tickets, "tickets the service accepts: ticket=player, comma separated");
  flags.text("refuse", &refuse, "account prefixes an entry may not post to (403), comma separated");
  flags.parseOrExit(argc, argv);

  base::Logger log;
  // The environment is read only when the flag was left empty.
  if (secret.empty()) {
    if (const char* env = std::getenv("KIV_CITY_SECRET")) secret = env;
  }
  if (secret.empty()) {
    log.error("metad stopped", {{"err", "set -secret (KIV_CITY_SECRET)"}});
    return 1;
  }
  metad::Options o{.secret = secret, .startCash = startCash, .refused = {}, .log = log};
  for (auto prefix : split(refuse, ',')) o.refused.emplace_back(prefix);
  metad::Double d(std::move(o));
  for (auto pair : split(tickets, ',')) {
    auto eq = pair.find('=');
    // Only the first '=' splits, so "t1=a=b" gives the player "a=b". An empty piece, as between
    // the commas of "t1=ann,,t2=bob", has no '=' and ends the program.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == pair.size()) {
      log.error("metad stopped", {{"err", "-tickets wants ticket=player pairs"}});
      return 1;
    }
    d.ticket(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
  }

  // The last colon splits, so an IPv6 host keeps its own: "[::1]:8870" gives "[::1]", then "::1"
  // without the brackets. The port stays -1, and is refused below, when no number follows the
  // colon.
  auto colon = addr.rfind(':');
  int port = -1;
  std::string host = colon == std::string::npos ? "" : addr.substr(0, colon);
  if (colon != std::string::npos) std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port < 0 || port > 65535) {
    log.error("metad stopped", {{"err", "-addr wants host:port"}});
    return 1;
  }
  if (auto r = d.start(host, port); !r) {
    log.error("metad stopped", {{"err", r.error()}});
    return 1;
  }
  log.info("metad listening", {{"addr", d.url().substr(std::string_view("http://").size())}});

  std::stop_source run;
  base::StopSignals signals(run);
  // Sleeps again after each full hour until sleepFor returns false. The locals then go in reverse
  // order, and the destructor of d stops the server.
  while (base::sleepFor(std::chrono::hours(1), run.get_token())) {
  }
  return 0;
}
