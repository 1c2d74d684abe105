/*
 * Talks to the meta API over HTTP: an operation encodes its request as JSON, posts it to
 * /v1/city/<op> with the bearer secret and decodes the answer of a 200. Requests go through call,
 * which reports the HTTP status as a value and keeps errors for a failed transport or an unusable
 * body; ask adds the plain rule that anything but 200 is an error. Join and Apply use call
 * directly, because some statuses carry a meaning of their own there. Join also remembers arriving
 * players under a mutex until Arrived takes them out.
 */
#include "city/metabank.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>

#include "base/format.h"

namespace city {

namespace {

// Enough to ride out a restart or a dropped connection of the service, few enough that a job
// stuck on a failing service gives up well inside its deadline.
constexpr int applyAttempts = 3;
// The pause before the n-th resend is n times this: a service answering 5xx gets a moment.
constexpr base::Duration applyResendPause = std::chrono::milliseconds(100);

// The request bodies, each with exactly the keys the service reads.
struct redeemRequest {
  std::string Ticket, City;
};
struct accountRequest {
  std::string Account;
};
struct keyRequest {
  std::string Key;
};
struct prefixRequest {
  std::string Prefix;
};
struct certRequest {
  std::string PEM, City;
};
struct travelRequest {
  std::string Player, From, To;
};
struct presenceRequest {
  std::string City;
  std::optional<std::vector<std::string>> Players;  // null when there are none
};
struct complaintRequest {
  std::string City, Reporter, Target, Kind, Context;
};

// The answers, each with the keys read of a 200.
struct redeemAnswer {
  std::string Player;
  std::int64_t Cash = 0;
  // When set, Join remembers the player for a later call of Arrived.
  bool Arriving = false;
};
struct applyAnswer {
  ledger::Balances Balances;
};
struct balanceAnswer {
  std::int64_t Balance = 0;
};
struct doneAnswer {
  bool Done = false;
};
struct recordAnswer {
  std::string Value;
};
struct keysAnswer {
  std::vector<std::string> Keys;
};
struct certAnswer {
  bool OK = false;  // read, not looked at
};

using base::json::field;
using base::json::Tag;
constexpr auto jsonFields(Tag<redeemRequest>) {
  return std::tuple{field("ticket", &redeemRequest::Ticket), field("city", &redeemRequest::City)};
}
constexpr auto jsonFields(Tag<accountRequest>) { return std::tuple{field("account", &accountRequest::Account)}; }
constexpr auto jsonFields(Tag<keyRequest>) { return std::tuple{field("key", &keyRequest::Key)}; }
constexpr auto jsonFields(Tag<prefixRequest>) { return std::tuple{field("prefix", &prefixRequest::Prefix)}; }
constexpr auto jsonFields(Tag<certRequest>) {
  return std::tuple{field("pem", &certRequest::PEM), field("city", &certRequest::City)};
}
constexpr auto jsonFields(Tag<travelRequest>) {
  return std::tuple{field("player", &travelRequest::Player), field("from", &travelRequest::From),
                    field("to", &travelRequest::To)};
}
constexpr auto jsonFields(Tag<presenceRequest>) {
  return std::tuple{field("city", &presenceRequest::City), field("players", &presenceRequest::Players)};
}
constexpr auto jsonFields(Tag<complaintRequest>) {
  return std::tuple{field("city", &complaintRequest::City), field("reporter", &complaintRequest::Reporter),
                    field("target", &complaintRequest::Target), field("kind", &complaintRequest::Kind),
                    field("context", &complaintRequest::Context)};
}
constexpr auto jsonFields(Tag<redeemAnswer>) {
  return std::tuple{field("player", &redeemAnswer::Player), field("cash", &redeemAnswer::Cash),
                    field("arriving", &redeemAnswer::Arriving)};
}
constexpr auto jsonFields(Tag<applyAnswer>) { return std::tuple{field("balances", &applyAnswer::Balances)}; }
constexpr auto jsonFields(Tag<balanceAnswer>) { return std::tuple{field("balance", &balanceAnswer::Balance)}; }
constexpr auto jsonFields(Tag<doneAnswer>) { return std::tuple{field("done", &doneAnswer::Done)}; }
constexpr auto jsonFields(Tag<recordAnswer>) { return std::tuple{field("value", &recordAnswer::Value)}; }
constexpr auto jsonFields(Tag<keysAnswer>) { return std::tuple{field("keys", &keysAnswer::Keys)}; }
constexpr auto jsonFields(Tag<certAnswer>) { return std::tuple{field("ok", &certAnswer::OK)}; }

// A status an operation's table names, with the error it stands for.
struct statusRule {
  int status;
  const base::Error* err;
};
// The caller tells this error apart from the rest: a refused join ends as "bad token", other
// failures as "money service unavailable".
const statusRule redeemRules[] = {{403, &ErrRefused}};
// These statuses are final answers, so Apply returns their errors at once and does not resend. A
// status added here stops being retried.
const statusRule applyRules[] = {{400, &ledger::ErrInvalid},
                                 {403, &ledger::ErrRefused},
                                 {409, &ledger::ErrInsufficient},
                                 {412, &ledger::ErrConflict}};

// Null means the table does not name the status.
const base::Error* ruled(std::span<const statusRule> rules, int status) {
  auto it = std::find_if(rules.begin(), rules.end(), [status](const statusRule& r) { return r.status == status; });
  return it == rules.end() ? nullptr : it->err;
}

// A status in the table gives its error unchanged, so callers can still match it. Another one
// becomes text, for example "meta API balance: status 500".
base::Error statusError(std::string_view op, int status, std::span<const statusRule> rules = {}) {
  if (const base::Error* e = ruled(rules, status)) return *e;
  return base::Error(base::format("meta API %s: status %d", op, status));
}

std::string pathOf(std::string_view op) { return "/v1/city/" + std::string(op); }

// The returned function holds a reference to out, so out must live until the call that decodes
// into it has returned.
template <class T>
std::function<base::Result<void>(std::string_view)> into(T& out) {
  return [&out](std::string_view body) { return base::json::decodeInto(body, out); };
}

bool hasControl(std::string_view s) {
  // Without the cast, a platform with signed char would see the bytes of non-ASCII text as
  // negative: 0xC3 would be -61, below 0x20, and count as a control character.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

// Returns the HTTP status, also when it is not 200, and leaves its meaning to the caller. An error
// means that no answer came, or that the body of a 200 could not be read or decoded. An empty
// decode means the body is not wanted.
base::Result<int> MetaBank::call(const ledger::Context& ctx, std::string_view path, std::string_view request,
                                 const decoder& decode) {
  const std::string url = URL + std::string(path);
  const std::string headers[] = {"Authorization: Bearer " + Secret, "Content-Type: application/json"};
  base::HttpPost post{url, request, headers, ctx.deadline(), ctx.stop(), decode != nullptr, direct_};
  auto answer = Client->post(post);
  // A call the caller's deadline or cancellation ended fails with that, as the caller sees it.
  auto cause = [&ctx](const base::Error& transport) { return ctx.err().value_or(transport); };
  if (!answer) return base::fail(base::wrap("meta API " + std::string(path), cause(answer.error())));
  // The status is looked at before the body, so a 503 with a broken body is still reported as 503,
  // and a body nobody asked for cannot fail the call.
  if (answer->status != 200 || !decode) return answer->status;
  if (answer->bodyError) return base::fail(base::wrap("decode " + std::string(path), cause(*answer->bodyError)));
  if (auto d = decode(answer->body); !d) return base::fail(base::wrap("decode " + std::string(path), d.error()));
  return 200;
}

// With Answer void, decode stays empty and the status alone decides success; answer may then be
// null. Otherwise it is dereferenced and must point to an object.
template <class Answer>
base::Result<void> MetaBank::ask(const ledger::Context& ctx, std::string_view op, std::string_view request,
                                 Answer* answer) {
  decoder decode;
  if constexpr (!std::is_void_v<Answer>) decode = into(*answer);
  auto status = call(ctx, pathOf(op), request, decode);
  if (!status) return base::fail(status.error());
  if (*status != 200) return base::fail(statusError(op, *status));
  return {};
}

// The third parameter, the player's name, is not used: identity comes only from the redeemed
// ticket.
base::Result<Joined> MetaBank::Join(const ledger::Context& ctx, std::string_view token, std::string_view) {
  redeemAnswer a;
  auto status = call(ctx, pathOf("redeem"), base::json::encode(redeemRequest{std::string(token), City}), into(a));
  if (!status) return base::fail(status.error());
  if (*status != 200) return base::fail(statusError("redeem", *status, redeemRules));
  // An empty identity would share one cash account among such players, and one with ":"
  // would name another player's numbered records ("car:ann:2" is ann's second car).
  if (a.Player.empty() || a.Player.find(':') != std::string::npos)
    return base::fail(base::format("meta API redeem: bad player %q", a.Player));
  if (a.Arriving) {
    // The player is noted before Join returns, so an Arrived call made after it finds the entry.
    // The insert must also stay ahead of the return below, which moves the name out of the answer.
    std::lock_guard lock(mu_);
    arrived_.insert(a.Player);
  }
  return Joined{std::move(a.Player), a.Cash};
}

// Sends the entry up to three times, pausing 100 ms after the first failure and 200 ms after the
// second. A 200 or a status in applyRules ends the loop at once. Other statuses, transport errors
// and a 200 whose body does not decode leave the outcome open and are retried. The entry is
// encoded once, before the loop, so that the resends are identical.
base::Result<ledger::Balances> MetaBank::Apply(const ledger::Context& ctx, const ledger::Entry& e) {
  const std::string body = ledger::EncodeEntry(e);
  for (int attempt = 1;; ++attempt) {
    // Declared inside the loop so that a partly decoded answer does not carry over into the next
    // attempt.
    applyAnswer a;
    auto status = call(ctx, pathOf("apply"), body, into(a));
    if (status && *status == 200) return std::move(a.Balances);
    if (status) {
      if (const base::Error* definite = ruled(applyRules, *status)) return base::fail(*definite);
    }
    base::Error err = status ? statusError("apply", *status) : status.error();
    // Unknown outcome: the same body again, so the service applies the key at most once.
    const base::Duration pause = applyResendPause * attempt;
    // A pause that would reach the deadline is not started: with 150 ms left after the second
    // failure, the 200 ms pause does not fit and the error is returned at once. Without a deadline
    // there is always time.
    const bool time = !ctx.deadline() || base::Steady::now() + pause < *ctx.deadline();
    // The order of the tests matters: the last attempt returns without sleeping first. A stop
    // during the pause also ends the loop, and the caller gets the error of the latest attempt.
    if (attempt == applyAttempts || !time || !base::sleepFor(pause, ctx.stop())) return base::fail(err);
  }
}

base::Result<std::int64_t> MetaBank::Balance(const ledger::Context& ctx, std::string_view account) {
  balanceAnswer a;
  if (auto r = ask(ctx, "balance", base::json::encode(accountRequest{std::string(account)}), &a); !r)
    return base::fail(r.error());
  return a.Balance;
}

// A failed read is an error and not false, so the caller can choose what it means; the join job,
// for one, takes it as "tutorial done".
base::Result<bool> MetaBank::Done(const ledger::Context& ctx, std::string_view key) {
  doneAnswer a;
  if (auto r = ask(ctx, "done", base::json::encode(keyRequest{std::string(key)}), &a); !r) return base::fail(r.error());
  return a.Done;
}

base::Result<std::string> MetaBank::Record(const ledger::Context& ctx, std::string_view name) {
  recordAnswer a;
  // The record's name travels under "key", in the same request body that Done uses.
  if (auto r = ask(ctx, "record", base::json::encode(keyRequest{std::string(name)}), &a); !r)
    return base::fail(r.error());
  return std::move(a.Value);
}

base::Result<std::vector<std::string>> MetaBank::Keys(const ledger::Context& ctx, std::string_view prefix) {
  keysAnswer a;
  if (auto r = ask(ctx, "keys", base::json::encode(prefixRequest{std::string(prefix)}), &a); !r)
    return base::fail(r.error());
  return std::move(a.Keys);
}

base::Result<void> MetaBank::SetCert(const ledger::Context& ctx, std::string_view city, std::string_view pem) {
  certAnswer a;
  // The request takes the certificate first and the city second, the reverse of this method's
  // parameters. Both are strings, so a swap would compile. Though the decoded flag is ignored, a
  // 200 whose body does not decode still fails the call.
  return ask(ctx, "cert", base::json::encode(certRequest{std::string(pem), std::string(city)}), &a);
}

// Answers true once and forgets the player, so a second call gives false until another arriving
// Join. Two arriving joins before one call count as one, because the names are kept without
// duplicates.
bool MetaBank::Arrived(std::string_view player) {
  std::lock_guard lock(mu_);
  auto it = arrived_.find(player);
  if (it == arrived_.end()) return false;
  arrived_.erase(it);
  return true;
}

base::Result<void> MetaBank::Travel(const ledger::Context& ctx, std::string_view player, std::string_view from,
                                    std::string_view to) {
  travelRequest req{std::string(player), std::string(from), std::string(to)};
  // The template argument has to be written out, since it cannot be deduced from nullptr.
  return ask<void>(ctx, "travel", base::json::encode(req), nullptr);
}

base::Result<city::Presence> MetaBank::Presence(const ledger::Context& ctx, std::string_view city,
                                                const std::vector<std::string>& players) {
  presenceRequest req{std::string(city), std::nullopt};
  if (!players.empty()) req.Players = players;
  // Qualified because inside the class the plain name means this method.
  city::Presence a;
  if (auto r = ask(ctx, "presence", base::json::encode(req), &a); !r) return base::fail(r.error());
  return a;
}

base::Result<void> MetaBank::Complaint(const ledger::Context& ctx, std::string_view city, std::string_view reporter,
                                       std::string_view target, std::string_view kind, std::string_view context) {
  complaintRequest req{std::string(city), std::string(reporter), std::string(target), std::string(kind),
                       std::string(context)};
  return ask<void>(ctx, "complaint", base::json::encode(req), nullptr);
}

// Checks the settings once, before any request is made; the errors name the command-line flag
// concerned.
base::Result<std::shared_ptr<MetaBank>> NewMetaBank(std::string url, std::string secret, base::Duration timeout) {
  if (hasControl(url)) return base::fail("-meta holds a control character");
  // The secret is pasted into a header line, where a line break would end the header early.
  if (hasControl(secret)) return base::fail("-city-secret holds a control character");
  // The bearer secret goes wherever -meta points, so it may cross a network only under TLS.
  auto parts = base::splitURL(url);
  // A URL that does not split gives false here and is refused by the next test. Plain http passes
  // with a loopback host only, https with any host.
  const bool loopback = parts && base::isLoopbackHost(parts->host);
  if (!parts || !(parts->scheme == "https" || (parts->scheme == "http" && loopback)))
    return base::fail("-meta must be https (plain http only to a loopback address)");
  auto b = std::make_shared<MetaBank>();
  b->URL = std::move(url);
  b->Secret = std::move(secret);
  b->Client = base::newHttpClient(timeout);
  // Set for a loopback host under either scheme; call hands it to the HTTP client with each
  // request.
  b->direct_ = loopback;
  return b;
}

// Blocks its thread until run is stopped. The first certificate goes out at once, and the interval
// is counted from the end of one call to the start of the next. A failure is only logged, and the
// next round tries again. The bank, city and pem are held by reference and must outlive the loop.
void certHeartbeat(std::stop_token run, MetaBank& bank, const std::string& city, const std::string& pem,
                   base::Logger log, HeartbeatTiming timing) {
  do {
    // The deadline is a fixed point in time, so each round needs a new context. Passing run lets a
    // stop cut short a call in progress, and the failure this causes is not logged.
    ledger::Context ctx(base::Steady::now() + timing.deadline, run);
    if (auto r = bank.SetCert(ctx, city, pem); !r && !run.stop_requested())
      log.warn("tell the meta API the certificate", {{"err", r.error()}});
  } while (base::sleepFor(timing.interval, run));
}

}  // namespace city
