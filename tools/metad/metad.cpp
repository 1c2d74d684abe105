/*
 * Runs an HTTP server that answers a city's calls from a ledger store and a few in-memory tables,
 * and can be told to misbehave on chosen paths. A call under /v1/city goes through serve, which
 * logs it, checks its bearer token and content type, takes a pending fault and then runs the
 * handler for the path. Calls under /control skip all that and are limited to loopback peers; they
 * read the state or set tickets, faults and presence, as the public methods do within the process.
 * Server threads and outside callers share the tables under mu_, while the store is called without
 * that lock. The destructor ends waits and open connections before it joins the listening thread.
 */
#include "metad/metad.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

#include "base/format.h"
#include "ledger/entry.h"

namespace metad {

namespace {

using base::json::field;
using base::json::Tag;

// Each keep-alive connection holds one server thread while it lives: room for every
// client thread of a test or a benchmark and a few people.
constexpr std::size_t serverThreads = 64;
// A connection serves any number of calls, as a real service's would.
constexpr std::size_t keepAliveCalls = std::size_t(1) << 30;
// Larger than any request a city server sends (an entry's records are 8 KiB at most).
constexpr std::size_t maxRequestBytes = 1 << 20;

const ledger::Context bg;

struct redeemRequest {
  std::string ticket, city;
};
struct accountRequest {
  std::string account;
};
struct keyRequest {
  std::string key;
};
struct prefixRequest {
  std::string prefix;
};
struct certRequest {
  std::string pem, city;
};
// Decoded only to check the form of the call: presenceCall gives the stored body whatever city or
// players are named.
struct presenceRequest {
  std::string city;
  std::optional<std::vector<std::string>> players;
};
struct ticketRequest {
  std::string ticket, player;
};
// The numbers are 64 bits wide so that parseFault can check their range before it narrows them to
// int.
struct faultRequest {
  std::string path, mode;
  std::int64_t count = 1, status = 500;
  std::string body;
  std::int64_t delay_ms = 0;
  bool after = false;
};
struct redeemAnswer {
  std::string player;
  std::int64_t cash = 0;
  bool arriving = false;
};
struct applyAnswer {
  ledger::Balances balances;
};

// The strings are the names on the wire, so changing one changes the protocol. Argument-dependent
// lookup reaches an overload through the type inside Tag, which is why each stands in the
// namespace of its record.
constexpr auto jsonFields(Tag<redeemRequest>) {
  return std::tuple{field("ticket", &redeemRequest::ticket), field("city", &redeemRequest::city)};
}
constexpr auto jsonFields(Tag<accountRequest>) { return std::tuple{field("account", &accountRequest::account)}; }
constexpr auto jsonFields(Tag<keyRequest>) { return std::tuple{field("key", &keyRequest::key)}; }
constexpr auto jsonFields(Tag<prefixRequest>) { return std::tuple{field("prefix", &prefixRequest::prefix)}; }
constexpr auto jsonFields(Tag<certRequest>) {
  return std::tuple{field("pem", &certRequest::pem), field("city", &certRequest::city)};
}
constexpr auto jsonFields(Tag<presenceRequest>) {
  return std::tuple{field("city", &presenceRequest::city), field("players", &presenceRequest::players)};
}
constexpr auto jsonFields(Tag<ticketRequest>) {
  return std::tuple{field("ticket", &ticketRequest::ticket), field("player", &ticketRequest::player)};
}
constexpr auto jsonFields(Tag<faultRequest>) {
  return std::tuple{field("path", &faultRequest::path),   field("mode", &faultRequest::mode),
                    field("count", &faultRequest::count), field("status", &faultRequest::status),
                    field("body", &faultRequest::body),   field("delay_ms", &faultRequest::delay_ms),
                    field("after", &faultRequest::after)};
}
constexpr auto jsonFields(Tag<redeemAnswer>) {
  return std::tuple{field("player", &redeemAnswer::player), field("cash", &redeemAnswer::cash),
                    field("arriving", &redeemAnswer::arriving)};
}
constexpr auto jsonFields(Tag<applyAnswer>) { return std::tuple{field("balances", &applyAnswer::balances)}; }

// The text of the mode error in parseFault lists these names too, so the two change together.
const std::pair<std::string_view, FaultMode> modeNames[] = {
    {"delay", FaultMode::Delay}, {"status", FaultMode::Status}, {"torn", FaultMode::Torn}, {"drop", FaultMode::Drop}};

// Decodes a request body that must be a JSON object of the record's fields.
template <class T>
std::optional<T> decodeBody(std::string_view body) {
  // Malformed JSON, a value that is not an object and a field that does not convert all end in
  // nullopt, so a handler has one failure to answer.
  auto v = base::json::parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  T out{};
  if (!base::json::fromValue(*v, out)) return std::nullopt;
  return out;
}

// Built as a JSON value rather than by joining strings, so quotes in an error text are escaped.
std::string errorBody(std::string_view text) { return base::json::dump(base::json::Value{{"error", text}}); }

bool loopbackPeer(const std::string& addr) {
  in_addr v4{};
  if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, addr.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Parameters and letter case do not matter: "Application/JSON ; charset=utf-8" is cut at the
// semicolon, loses its trailing space and is lowered to "application/json". An empty header value
// fails.
bool isJSONType(std::string_view value) {
  std::string media(value.substr(0, value.find(';')));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(media.begin(), media.end(), media.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return media == "application/json";
}

// Gives -1 for other families, such as Unix sockets, which therefore match no real port.
int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Shuts down the accepted connections on localPort, or only the one from remotePort. httplib
// hands out no socket, so they are found among the process's descriptors by their ports;
// shutting one down (rather than closing it) leaves the descriptor to httplib, whose reads
// and writes on it then end at once.
void shutdownConnections(int localPort, int remotePort = -1) {
  std::error_code ec;
  // With ec given, a directory that cannot be opened yields an empty range instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    // Files and pipes fail the first call and a listening socket fails the second, so only
    // connected sockets go on to the port test.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
      continue;
    // The server's side of a connection has the port as its local one. A client socket in the same
    // process has it as the peer's port and is left alone.
    if (portOf(local) == localPort && (remotePort < 0 || portOf(peer) == remotePort)) ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

// This overload and the next two are outside the unnamed namespace because their records belong to
// metad itself.
constexpr auto jsonFields(Tag<Logged>) {
  return std::tuple{field("path", &Logged::path), field("body", &Logged::body), field("bearer", &Logged::bearer),
                    field("json", &Logged::json)};
}
constexpr auto jsonFields(Tag<Journey>) {
  return std::tuple{field("player", &Journey::player), field("from", &Journey::from), field("to", &Journey::to)};
}
constexpr auto jsonFields(Tag<Complaint>) {
  return std::tuple{field("city", &Complaint::city), field("reporter", &Complaint::reporter),
                    field("target", &Complaint::target), field("kind", &Complaint::kind),
                    field("context", &Complaint::context)};
}

Double::Double(Options opts) : opts_(std::move(opts)) {}

// The order matters: stopped_ and the notify release handlers that sit in wait, stop ends the
// accepting of connections, and the shutdown wakes threads blocked on a read. Only then can the
// join return soon.
Double::~Double() {
  {
    // Setting the flag under mu_ keeps a handler from missing the notify between its test of the
    // flag and its sleep. The lock is given up before the join, since running handlers need it to
    // finish.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopping_.notify_all();
  if (http_) http_->stop();
  // An idle keep-alive connection would hold its server thread, and so the stop, for seconds.
  if (port_ > 0) shutdownConnections(port_);
  if (thread_.joinable()) thread_.join();
}

std::string Double::url() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

// Binds on the caller's thread, so that a failure comes back as a result, and starts the listening
// thread only after that. On success the server is already running when this returns.
base::Result<void> Double::start(const std::string& host, int port) {
  http_ = std::make_unique<httplib::Server>();
  httplib::Server& s = *http_;
  // httplib takes ownership of the returned pool and deletes it.
  s.new_task_queue = [] { return new httplib::ThreadPool(serverThreads); };
  s.set_keep_alive_max_count(keepAliveCalls);
  // An answer goes out as headers and body in two writes; Nagle would hold the second.
  s.set_tcp_nodelay(true);
  s.set_payload_max_length(maxRequestBytes);
  // httplib tries patterns in the order they were registered, so the catch-all must stay last;
  // placed earlier it would answer 404 for the calls after it.
  static constexpr std::pair<const char*, endpoint> endpoints[] = {
      {"/v1/city/redeem", &Double::redeem},
      {"/v1/city/apply", &Double::apply},
      {"/v1/city/balance", &Double::balance},
      {"/v1/city/done", &Double::done},
      {"/v1/city/record", &Double::record},
      {"/v1/city/keys", &Double::keys},
      {"/v1/city/cert", &Double::cert},
      {"/v1/city/travel", &Double::travel},
      {"/v1/city/presence", &Double::presenceCall},
      {"/v1/city/complaint", &Double::complaint},
      {"/v1/city/.*", &Double::unknown},
  };
  for (const auto& [path, handler] : endpoints) {
    // Captures this, so the object must stay in place while the server runs; the destructor joins
    // the thread before the members go.
    s.Post(path, [this, handler](const httplib::Request& req, httplib::Response& res) { serve(req, res, handler); });
  }
  // Bypasses serve: control calls need no bearer token, use up no faults and do not appear in
  // requests().
  auto control = [this](const httplib::Request& req, httplib::Response& res) { this->control(req, res); };
  s.Get("/control/.*", control);
  s.Post("/control/.*", control);
  if (opts_.log) {
    s.set_logger([log = *opts_.log](const httplib::Request& req, const httplib::Response& res) {
      log.info("call", {{"path", req.path}, {"status", res.status}});
    });
  }
  const int bound = port == 0 ? s.bind_to_any_port(host) : (s.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return base::fail(base::format("listen %s:%d: cannot bind", host, port));
  host_ = host;
  port_ = bound;
  thread_ = std::thread([&s] { s.listen_after_bind(); });
  // A stop that came before the server ran would be lost, and the destructor would wait.
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

// A ticket given again moves to the new player. Redeeming does not use a ticket up, so it can be
// redeemed repeatedly.
void Double::ticket(std::string ticket, std::string player) {
  std::lock_guard lock(mu_);
  tickets_[std::move(ticket)] = std::move(player);
}

// Holds one fault per exact path, such as "/v1/city/apply"; a new one replaces the old together
// with whatever count it had left.
void Double::fault(std::string path, Fault f) {
  std::lock_guard lock(mu_);
  faults_[std::move(path)] = std::move(f);
}

void Double::presence(std::string body) {
  std::lock_guard lock(mu_);
  presence_ = std::move(body);
}

std::vector<Logged> Double::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

// The ledger is copied before mu_ is taken, so under traffic the two halves can be from slightly
// different moments. Nothing here removes entries from peers_, so the connection count includes
// ones that have since closed.
State Double::state() const {
  State s;
  s.ledger = store_.state();
  std::lock_guard lock(mu_);
  s.certs = certs_;
  s.journeys = journeys_;
  s.complaints = complaints_;
  s.connections = peers_.size();
  return s;
}

// Returns true when the whole time has passed and false when the object is being destroyed. mu_ is
// released during the wait, so other calls go on.
bool Double::wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !stopping_.wait_for(lock, d, [this] { return stopped_; });
}

std::optional<Fault> Double::takeFault(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(path);
  if (it == faults_.end()) return std::nullopt;
  Fault f = it->second;
  // With a count of 2, the first call leaves 1 and the second reaches 0 and erases the entry, so
  // the third finds no fault. Doing this under the lock keeps two calls at once from both taking
  // the last one.
  if (--it->second.count <= 0) faults_.erase(it);
  return f;
}

// A call is logged before it is checked, so rejected ones show in requests() too. The fault is
// taken after the checks, so a call with a bad token or content type does not use one up.
void Double::serve(const httplib::Request& req, httplib::Response& res, endpoint handler) {
  const std::string auth = req.get_header_value("Authorization"), want = "Bearer " + opts_.secret;
  // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  // Its time does not depend on where the bytes differ.
  const bool bearer = auth.size() == want.size() && CRYPTO_memcmp(auth.data(), want.data(), want.size()) == 0;
  const bool json = isJSONType(req.get_header_value("Content-Type"));
  {
    // The lock ends with this block: takeFault, wait and several handlers lock mu_ again, and it
    // must not be held twice by one thread.
    std::lock_guard lock(mu_);
    log_.push_back({req.path, req.body, bearer, json});
    peers_.insert({req.remote_addr, req.remote_port});
  }
  if (!bearer) return reply(res, {401, errorBody("bad bearer token")});
  if (!json) return reply(res, {415, errorBody("not JSON")});

  const std::optional<Fault> f = takeFault(req.path);
  const bool delay = f && f->mode == FaultMode::Delay;
  if (delay && !f->after && !wait(f->delay)) return;
  // Faults other than a delay let the call take effect only when they come after it.
  const bool effect = !f || f->after || delay;
  // Stays unfilled only when a fault other than a delay comes before the effect; misbehave then
  // gets a null pointer instead of it.
  answer a;
  if (effect) a = (this->*handler)(req.body);
  // The handler has already run here, so a client that gives up during this delay leaves behind a
  // call that took effect.
  if (delay && f->after && !wait(f->delay)) return;
  if (f && !delay) return misbehave(*f, req, res, effect ? &a : nullptr);
  reply(res, a);
}

void Double::reply(httplib::Response& res, const answer& a) {
  res.status = a.status;
  res.set_content(a.body, "application/json");
}

// done is the handler's answer, or null when the handler was not run.
void Double::misbehave(const Fault& f, const httplib::Request& req, httplib::Response& res, const answer* done) {
  switch (f.mode) {
    case FaultMode::Status:
      // A redirect points back at the call itself, so a client that follows it is caught.
      if (f.status >= 300 && f.status < 400) res.set_header("Location", req.path);
      return reply(res, {f.status, f.body});
    case FaultMode::Torn:
      // Half of the real answer goes out with status 200: the 11 characters of {"ok":true} become
      // the 5 of {"ok". The HTTP message itself is complete; only its JSON is broken. Without a
      // body of two characters or more, a fixed fragment is sent.
      return reply(res, {200, done && done->body.size() > 1 ? done->body.substr(0, done->body.size() / 2) : "{\""});
    case FaultMode::Drop:
      // The remote port narrows the shutdown to the connection of this call, so other clients stay
      // connected.
      shutdownConnections(req.local_port, req.remote_port);
      return reply(res, {500, ""});  // goes nowhere
    case FaultMode::Delay: return;   // serve waits
  }
}

void Double::control(const httplib::Request& req, httplib::Response& res) {
  // Hides the member of the same name, to which it passes the answer on.
  auto reply = [&res](int status, std::string body) { Double::reply(res, {status, std::move(body)}); };
  if (!loopbackPeer(req.remote_addr)) return reply(403, errorBody("control is for loopback peers only"));
  const std::string& path = req.path;
  if (req.method == "GET" && path == "/control/requests") return reply(200, base::json::dump(toJSON(requests())));
  if (req.method == "GET" && path == "/control/state") return reply(200, base::json::dump(toJSON(state())));
  if (req.method != "POST") return reply(404, errorBody("no such control"));
  if (path == "/control/ticket") {
    auto t = decodeBody<ticketRequest>(req.body);
    if (!t || t->ticket.empty() || t->player.empty()) return reply(400, errorBody("want ticket and player"));
    ticket(t->ticket, t->player);
    return reply(200, "{}");
  }
  if (path == "/control/fault") {
    auto f = parseFault(req.body);
    if (!f) return reply(400, errorBody(f.error().text()));
    fault(f->first, f->second);
    return reply(200, "{}");
  }
  if (path == "/control/presence") {
    // Parsed only as a check; the text is stored as it came, and presenceCall sends it back
    // unchanged.
    auto v = base::json::parse(req.body);
    if (!v || !v->is_object()) return reply(400, errorBody("want a JSON object"));
    presence(req.body);
    return reply(200, "{}");
  }
  reply(404, errorBody("no such control"));
}

// The player's name is copied out under the lock so that the store can be called without it. An
// unknown ticket ends the call before any cash is credited.
Double::answer Double::redeem(const std::string& body) {
  auto r = decodeBody<redeemRequest>(body);
  if (!r) return {400, errorBody("bad redeem")};
  std::string player;
  {
    std::lock_guard lock(mu_);
    auto it = tickets_.find(r->ticket);
    if (it == tickets_.end()) return {403, errorBody("unknown ticket")};
    player = it->second;
  }
  if (opts_.startCash > 0) {
    // One key per player: the start cash is credited at the first redeem in any city.
    auto start =
        ledger::Transfer("start:" + player, "starting cash", "sys:start", ledger::Cash(player), opts_.startCash);
    if (auto a = store_.Apply(bg, start); !a) return {500, errorBody(a.error().text())};
  }
  redeemAnswer out{player, 0, false};
  {
    std::lock_guard lock(mu_);
    // Both player and destination must match. After ann travels from a to b, a redeem in a leaves
    // the journey alone, while one in b removes it and reports arriving; a second redeem in b does
    // not.
    auto j = std::find_if(journeys_.begin(), journeys_.end(),
                          [&](const Journey& x) { return x.player == player && x.to == r->city; });
    if (j != journeys_.end()) {
      journeys_.erase(j);
      out.arriving = true;
    }
  }
  // Read after the credit, so a first redeem already shows the starting cash. A failed read shows
  // as 0.
  out.cash = store_.Balance(bg, ledger::Cash(player)).value_or(0);
  return {200, base::json::encode(out)};
}

Double::answer Double::apply(const std::string& body) {
  auto e = ledger::DecodeEntry(body);
  if (!e) return {400, errorBody(e.error().text())};
  // One posting to a refused account rejects the whole entry before the store sees it: the prefix
  // "sys:" refuses an entry that touches "sys:start".
  for (const auto& p : e->Postings) {
    for (const auto& prefix : opts_.refused) {
      if (p.Account.starts_with(prefix)) return {403, errorBody(ledger::ErrRefused.text())};
    }
  }
  auto r = store_.Apply(bg, *e);
  if (r) return {200, base::json::encode(applyAnswer{std::move(*r)})};
  // Errors of the store that are not in this table are answered with 500.
  static const std::pair<const base::Error*, int> statuses[] = {
      {&ledger::ErrInvalid, 400}, {&ledger::ErrInsufficient, 409}, {&ledger::ErrConflict, 412}};
  for (const auto& [err, status] : statuses) {
    if (base::is(r.error(), *err)) return {status, errorBody(r.error().text())};
  }
  return {500, errorBody(r.error().text())};
}

// A failed lookup is answered with 200 and 0; done, record and keys likewise fall back to false,
// an empty string and an empty list.
Double::answer Double::balance(const std::string& body) {
  auto r = decodeBody<accountRequest>(body);
  if (!r) return {400, errorBody("bad balance")};
  return {200, base::json::dump({{"balance", store_.Balance(bg, r->account).value_or(0)}})};
}

Double::answer Double::done(const std::string& body) {
  auto r = decodeBody<keyRequest>(body);
  if (!r) return {400, errorBody("bad done")};
  return {200, base::json::dump({{"done", store_.Has(bg, r->key).value_or(false)}})};
}

Double::answer Double::record(const std::string& body) {
  auto r = decodeBody<keyRequest>(body);
  if (!r) return {400, errorBody("bad record")};
  return {200, base::json::dump({{"value", store_.Record(bg, r->key).value_or("")}})};
}

Double::answer Double::keys(const std::string& body) {
  auto r = decodeBody<prefixRequest>(body);
  if (!r) return {400, errorBody("bad keys")};
  base::json::Value v = base::json::Value::object();
  v["keys"] = base::json::toValue(store_.Keys(bg, r->prefix).value_or(std::vector<std::string>{}));
  return {200, base::json::dump(v)};
}

Double::answer Double::cert(const std::string& body) {
  auto r = decodeBody<certRequest>(body);
  if (!r || r->city.empty() || r->pem.empty()) return {400, errorBody("want pem and city")};
  std::lock_guard lock(mu_);
  // Keeps one certificate per city, the latest; its text is not examined.
  certs_[r->city] = r->pem;
  return {200, R"({"ok":true})"};
}

Double::answer Double::travel(const std::string& body) {
  auto r = decodeBody<Journey>(body);
  if (!r || r->player.empty() || r->from.empty() || r->to.empty()) return {400, errorBody("want player, from, to")};
  std::lock_guard lock(mu_);
  // A player is on one journey at a time; a later flight replaces an earlier one.
  std::erase_if(journeys_, [&](const Journey& j) { return j.player == r->player; });
  // Must follow the erase, whose predicate still reads r->player.
  journeys_.push_back(std::move(*r));
  return {200, "{}"};
}

Double::answer Double::presenceCall(const std::string& body) {
  if (!decodeBody<presenceRequest>(body)) return {400, errorBody("bad presence")};
  std::lock_guard lock(mu_);
  return {200, presence_};
}

// Keeps complaints in order of arrival, and checks no field beyond what decoding requires.
Double::answer Double::complaint(const std::string& body) {
  auto r = decodeBody<Complaint>(body);
  if (!r) return {400, errorBody("bad complaint")};
  std::lock_guard lock(mu_);
  complaints_.push_back(std::move(*r));
  return {200, "{}"};
}

// Reached through serve like the other calls, so a wrong token gives 401 here and not 404.
Double::answer Double::unknown(const std::string&) { return {404, errorBody("no such call")}; }

base::json::Value toJSON(const std::vector<Logged>& log) { return base::json::toValue(log); }

base::json::Value toJSON(const State& s) {
  base::json::Value v = base::json::Value::object();
  v["balances"] = base::json::toValue(s.ledger.balances);
  // Copied into a vector so that the keys are written as a JSON array.
  v["keys"] = base::json::toValue(std::vector<std::string>(s.ledger.keys.begin(), s.ledger.keys.end()));
  v["records"] = base::json::toValue(s.ledger.records);
  v["certs"] = base::json::toValue(s.certs);
  v["journeys"] = base::json::toValue(s.journeys);
  v["complaints"] = base::json::toValue(s.complaints);
  v["connections"] = s.connections;
  return v;
}

// Reports the first rule that is broken, and control passes its text to the client with status
// 400. The path is not checked against the known endpoints, so a fault on another path is stored
// and waits there.
base::Result<std::pair<std::string, Fault>> parseFault(std::string_view body) {
  auto r = decodeBody<faultRequest>(body);
  if (!r) return base::fail("want a JSON object of path, mode, count, status, body, delay_ms, after");
  auto mode =
      std::find_if(std::begin(modeNames), std::end(modeNames), [&](const auto& m) { return m.first == r->mode; });
  if (r->path.empty()) return base::fail("want a path");
  if (mode == std::end(modeNames)) return base::fail("mode must be delay, status, torn or drop");
  if (r->count < 1 || r->count > 1000000) return base::fail("count must be 1 to 1000000");
  if (r->status < 100 || r->status > 999) return base::fail("status must be 100 to 999");
  if (r->delay_ms < 0 || r->delay_ms > 600000) return base::fail("delay_ms must be 0 to 600000");
  Fault f;
  f.mode = mode->second;
  // The range checks above make this cast and the next one lossless.
  f.count = static_cast<int>(r->count);
  f.status = static_cast<int>(r->status);
  f.body = std::move(r->body);
  f.delay = std::chrono::milliseconds(r->delay_ms);
  f.after = r->after;
  return std::pair{std::move(r->path), std::move(f)};
}

}  // namespace metad
