// metad: a stand-in for the meta service over real HTTP, for tests and for trying the online
// mode by hand.
//
// It answers every call a city server makes under /v1/city/ and keeps the money in a ledger
// memory store under the ledger's own rules, so its answers are those of a real service:
//   apply    400 invalid, 409 not enough money, 412 record changed, 403 for an entry touching
//            a refused account prefix, 200 with the balances (current ones for a repeated key)
//   redeem   a known ticket names its player in any city; the start cash is credited once per
//            player, at the first redeem, so cash follows the player between cities; after an
//            accepted travel, the player's next redeem in the destination says "arriving"
//            once; 403 for an unknown ticket
//   balance, done, record, keys   the store's reads
//   cert     keeps the last certificate of each city
//   travel, complaint             recorded; presence answers the scripted presence
// Before anything else every call must carry the bearer secret (else 401) and the JSON
// content type (else 415); a body that does not decode is answered 400.
//
// Faults make the next N calls of one path misbehave: answer late, answer a given status
// (with a given body: a scripted answer; a 3xx names the call's own path as its Location),
// answer 200 with a torn body, or drop the connection
// without a word. With `after` set the call takes effect first and then misbehaves: an
// unknown outcome for the caller. A fault without `after` changes nothing, except Delay,
// which only makes the call slow.
//
// Tests read the request log (path, body, whether each header was right; never the secret)
// and the state in process. The control endpoints offer the same to a person or another
// process, to loopback peers only:
//   GET  /control/requests    the request log, a JSON array
//   GET  /control/state       balances, keys, records, certificates, journeys, complaints
//   POST /control/ticket      {"ticket": ..., "player": ...}
//   POST /control/fault       {"path", "mode": delay|status|torn|drop, "count", "status",
//                             "body", "delay_ms", "after"}
//   POST /control/presence    the body every presence call is answered with
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "ledger/memory.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace metad {

enum class FaultMode { Delay, Status, Torn, Drop };

struct Fault {
  FaultMode mode = FaultMode::Status;
  int count = 1;                       // how many of the next calls of the path
  int status = 500;                    // Status
  std::string body{};                  // Status: the answer body
  std::chrono::milliseconds delay{0};  // Delay: the wait before the answer
  bool after = false;                  // the call takes effect, then the fault
};

struct Logged {
  std::string path, body;
  bool bearer = false;  // "Authorization" was "Bearer " and the secret
  bool json = false;    // "Content-Type" was application/json
};

struct Journey {
  std::string player, from, to;
};

struct Complaint {
  std::string city, reporter, target, kind, context;
};

struct State {
  ledger::Memory::State ledger;
  std::map<std::string, std::string> certs;  // city -> the last PEM it sent
  std::vector<Journey> journeys;             // accepted, not yet arrived
  std::vector<Complaint> complaints;
  std::size_t connections = 0;  // distinct client connections seen so far
};

struct Options {
  std::string secret;
  std::int64_t startCash = 0;
  std::vector<std::string> refused;  // account prefixes an entry may not post to (403)
  std::optional<base::Logger> log;   // when set: one line per call, its path and status
};

class Double {
 public:
  explicit Double(Options opts);
  // Stops serving; calls still waiting in a Delay end at once.
  ~Double();
  Double(const Double&) = delete;
  Double& operator=(const Double&) = delete;

  // Listens on host:port (port 0: any free one) and serves on threads of its own.
  base::Result<void> start(const std::string& host = "127.0.0.1", int port = 0);
  int port() const { return port_; }
  // "http://host:port", the base URL a city server is given.
  std::string url() const;

  void ticket(std::string ticket, std::string player);
  // Replaces any fault the path had.
  void fault(std::string path, Fault f);
  // The body of every later presence answer (JSON text).
  void presence(std::string body);

  std::vector<Logged> requests() const;
  State state() const;
  // The store itself, for tests that set up balances directly.
  ledger::Memory& store() { return store_; }

 private:
  struct answer {
    int status = 200;
    std::string body;
  };
  using endpoint = answer (Double::*)(const std::string& body);

  void serve(const httplib::Request& req, httplib::Response& res, endpoint handler);
  static void reply(httplib::Response& res, const answer& a);
  std::optional<Fault> takeFault(const std::string& path);
  void misbehave(const Fault& f, const httplib::Request& req, httplib::Response& res, const answer* done);
  void control(const httplib::Request& req, httplib::Response& res);
  bool wait(std::chrono::milliseconds d);

  answer redeem(const std::string& body);
  answer apply(const std::string& body);
  answer balance(const std::string& body);
  answer done(const std::string& body);
  answer record(const std::string& body);
  answer keys(const std::string& body);
  answer cert(const std::string& body);
  answer travel(const std::string& body);
  answer presenceCall(const std::string& body);
  answer complaint(const std::string& body);
  answer unknown(const std::string& body);

  Options opts_;
  ledger::Memory store_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
  std::string host_;

  mutable std::mutex mu_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::map<std::string, std::string> tickets_;  // ticket -> player
  std::map<std::string, Fault> faults_;         // path -> fault
  std::string presence_ = "{}";
  std::vector<Logged> log_;
  std::map<std::string, std::string> certs_;
  std::vector<Journey> journeys_;
  std::vector<Complaint> complaints_;
  std::set<std::pair<std::string, int>> peers_;
};

// JSON of the log and the state, as the control endpoints give them.
base::json::Value toJSON(const std::vector<Logged>& log);
base::json::Value toJSON(const State& s);
// The fault a /control/fault body describes, or why it describes none.
base::Result<std::pair<std::string, Fault>> parseFault(std::string_view body);

}  // namespace metad
