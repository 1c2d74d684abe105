// The meta service client against the double, over loopback HTTP: request bodies and
// headers, the status tables, answers of every shape, the one-shot arrival, faults with their
// definite and unknown outcomes, the resend of an apply, the URL rule and the heartbeat.
#include "city/metabank.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "base/format.h"
#include "city/money.h"
#include "metad/metad.h"
#include "net/cert.h"

namespace {

using namespace std::chrono_literals;
using metad::Fault;
using metad::FaultMode;

// Both the double and the clients are given this value, and TearDown searches the collected error
// texts for it.
const std::string secret = "s3cr3t-of-the-city";
// For the tests of lateness: short, so a timeout costs a test little, yet long enough for
// any loopback answer on a busy machine. The other tests use the real timeout.
constexpr base::Duration quickTimeout = 1s;
// Well past the quick timeout.
constexpr std::chrono::milliseconds lateMs{3000};

using Outcome = std::optional<base::Error>;
// Drops the value of a result, so that calls with different answer types can share one table and
// one check. An empty Outcome means success.
template <class T>
Outcome errorOf(const base::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// googletest builds a new fixture for each test, so the double's ledger, request log and pending
// faults start afresh each time. Within one test they accumulate, which is why the tests compare
// log sizes from before and after a call.
struct Meta : ::testing::Test {
  metad::Double d{{.secret = secret, .startCash = 500, .refused = {"coins:"}, .log = std::nullopt}};
  // Two clients of the same double that differ in timeout alone: bank has the real one, quick
  // gives up after a second.
  std::shared_ptr<city::MetaBank> bank, quick;
  std::vector<std::string> texts;  // every error text a test saw

  // The double has to be running before make() asks for its URL. The ticket registered here is the
  // one that later joins redeem as player ann.
  void SetUp() override {
    ASSERT_TRUE(d.start());
    bank = make(city::metaTimeout);
    quick = make(quickTimeout);
    d.ticket("t-ann", "ann");
  }
  // Covers just the errors that went through text(), so a test that reads an error directly leaves
  // it out of this check.
  void TearDown() override {
    for (const auto& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
  }
  // City is set after construction and goes out as the "city" of a redeem body. Each call gives a
  // separate client, which lets a test act as a second city against the same service.
  std::shared_ptr<city::MetaBank> make(base::Duration timeout) {
    auto b = city::NewMetaBank(d.url(), secret, timeout);
    EXPECT_TRUE(b) << b.error().text();
    (*b)->City = "riverside";
    return *b;
  }
  // The deadline is a fixed point in time, counted from this call. Build a context for each
  // request; a reused one would have less time left.
  static ledger::Context ctx(base::Duration left = 5s, std::stop_token stop = {}) {
    return {base::Steady::now() + left, std::move(stop)};
  }
  // Success becomes the word "ok", so one string comparison covers both outcomes and a failure
  // prints the actual error. Use it for errors in place of a direct read, because it also stores
  // the text for TearDown.
  std::string text(const Outcome& o) {
    if (!o) return "ok";
    texts.push_back(o->text());
    return o->text();
  }
  // Matches the whole path and keeps the order of arrival, so the last element is the latest
  // request. Resends appear as entries of their own.
  std::vector<metad::Logged> calls(std::string_view path) {
    std::vector<metad::Logged> out;
    for (auto& l : d.requests())
      if (l.path == path) out.push_back(l);
    return out;
  }
  // Reads the double's ledger directly, so the check does not rest on the client under test. The
  // balances are copied into s, which keeps the iterator valid, and an account that does not exist
  // yet counts as 0.
  std::int64_t cash(const std::string& player) {
    auto s = d.state().ledger.balances;
    auto it = s.find(ledger::Cash(player));
    return it == s.end() ? 0 : it->second;
  }
};

// Every operation once, as the table names it.
struct op {
  // Serves both as the last segment of the request path and as the operation named in "meta API
  // <op>: status <n>".
  const char* name;
  std::function<Outcome(city::MetaBank&, const ledger::Context&)> run;
  // A set, so the order of keys in the body does not matter here; the body tests compare exact
  // strings where it does.
  std::set<std::string> keys;  // of the request body
};
// The order matters: BodiesHoldExactlyTheKeysAndBothHeaders pairs request i with entry i and
// expects the redeem first. Arguments are chosen so that each call succeeds against a fresh
// double, such as a ticket that SetUp has registered.
const op ops[] = {
    {"redeem", [](auto& b, auto& c) { return errorOf(b.Join(c, "t-ann", "Ann")); }, {"ticket", "city"}},
    {"apply",
     [](auto& b, auto& c) { return errorOf(b.Apply(c, ledger::Transfer("gift:1", "gift", "sys:x", "cash:ann", 5))); },
     {"key", "reason", "postings"}},
    {"balance", [](auto& b, auto& c) { return errorOf(b.Balance(c, "cash:ann")); }, {"account"}},
    {"done", [](auto& b, auto& c) { return errorOf(b.Done(c, "gift:1")); }, {"key"}},
    {"record", [](auto& b, auto& c) { return errorOf(b.Record(c, "car:ann")); }, {"key"}},
    {"keys", [](auto& b, auto& c) { return errorOf(b.Keys(c, "car:ann")); }, {"prefix"}},
    {"cert", [](auto& b, auto& c) { return errorOf(b.SetCert(c, "riverside", "PEM")); }, {"pem", "city"}},
    {"travel",
     [](auto& b, auto& c) { return errorOf(b.Travel(c, "ann", "riverside", "hilltop")); },
     {"player", "from", "to"}},
    {"presence", [](auto& b, auto& c) { return errorOf(b.Presence(c, "riverside", {"ann"})); }, {"city", "players"}},
    {"complaint",
     [](auto& b, auto& c) { return errorOf(b.Complaint(c, "riverside", "ann", "bob", "cheat", "x")); },
     {"city", "reporter", "target", "kind", "context"}},
};
std::string pathOf(const op& o) { return std::string("/v1/city/") + o.name; }

// Runs the whole table against a service without faults, then reads back what the double logged.
TEST_F(Meta, BodiesHoldExactlyTheKeysAndBothHeaders) {
  for (const auto& o : ops) EXPECT_EQ(text(o.run(*bank, ctx())), "ok") << o.name;
  // One extra call with nobody online. Its body is the last in the log, and the check at the end
  // shows the empty list going out as null, not as [].
  ASSERT_TRUE(errorOf(bank->Presence(ctx(), "riverside", {})) == std::nullopt);
  auto log = d.requests();
  // Ten operations and the extra call make 11 requests. An exact count shows that none was resent,
  // and it must hold before the loop may index log[i].
  ASSERT_EQ(log.size(), std::size(ops) + 1);
  for (std::size_t i = 0; i < std::size(ops); ++i) {
    SCOPED_TRACE(ops[i].name);
    EXPECT_EQ(log[i].path, pathOf(ops[i]));
    EXPECT_TRUE(log[i].bearer);
    EXPECT_TRUE(log[i].json);
    auto body = base::json::parse(log[i].body);
    ASSERT_TRUE(body && body->is_object());
    std::set<std::string> keys;
    for (auto it = body->begin(); it != body->end(); ++it) keys.insert(it.key());
    // Equality of sets catches a missing key as well as an unexpected one.
    EXPECT_EQ(keys, ops[i].keys);
  }
  // Pins the order of the keys, which the set comparison cannot see. The name "Ann" given to Join
  // is absent: the ticket alone identifies the player.
  EXPECT_EQ(log[0].body, R"({"ticket":"t-ann","city":"riverside"})");
  EXPECT_EQ(log.back().body, R"({"city":"riverside","players":null})");
}

// Tries each operation with each status. A status means something specific for few operations: 409
// is ErrInsufficient for an apply but plain "status 409" for a balance.
TEST_F(Meta, StatusTable) {
  struct want {
    int status;
    const base::Error* sentinel;  // null: "meta API <op>: status <n>"
  };
  const std::map<std::string, std::vector<want>> named = {
      {"redeem", {{403, &city::ErrRefused}}},
      {"apply",
       {{400, &ledger::ErrInvalid},
        {403, &ledger::ErrRefused},
        {409, &ledger::ErrInsufficient},
        {412, &ledger::ErrConflict}}},
  };
  // Includes a redirect, 302, which has to come back as an error like the rest and not as a
  // success.
  const int others[] = {302, 400, 401, 403, 404, 409, 412, 500, 503};
  // An error without a sentinel of its own must match none of these, since a caller would take a
  // match for a definite answer from the ledger.
  const base::Error* ledgerSentinels[] = {&ledger::ErrInvalid, &ledger::ErrRefused, &ledger::ErrInsufficient,
                                          &ledger::ErrConflict};
  for (const auto& o : ops) {
    // An operation that is sent once uses one of the three faults set below. The next round then
    // relies on a new fault() for the same path replacing the two that are left; otherwise it
    // would see the previous status.
    for (int status : others) {
      SCOPED_TRACE(std::string(o.name) + " " + std::to_string(status));
      const base::Error* sentinel = nullptr;
      if (auto it = named.find(o.name); it != named.end()) {
        for (const auto& w : it->second)
          if (w.status == status) sentinel = w.sentinel;
      }
      // Enough for every resend of an apply whose outcome the status leaves unknown.
      d.fault(pathOf(o), Fault{.mode = FaultMode::Status, .count = 3, .status = status});
      // The log keeps growing through all rounds, so the number of sends is a difference, not a
      // total.
      const auto before = calls(pathOf(o)).size();
      Outcome err = o.run(*bank, ctx());
      ASSERT_TRUE(err);
      if (sentinel) {
        EXPECT_TRUE(base::is(*err, *sentinel));
        // The text equals the sentinel's exactly, so nothing such as the operation or the status
        // is added to it.
        EXPECT_EQ(text(err), sentinel->text());
      } else {
        EXPECT_EQ(text(err), base::format("meta API %s: status %d", o.name, status));
        for (auto s : ledgerSentinels) EXPECT_FALSE(base::is(*err, *s));
      }
      // For an apply, 400, 403, 409 and 412 are definite and sent once. The other five, 302, 401,
      // 404, 500 and 503, leave the outcome open and give three requests: the first and two
      // resends.
      const bool resent = std::string(o.name) == "apply" && !sentinel;
      EXPECT_EQ(calls(pathOf(o)).size() - before, resent ? 3u : 1u);
    }
  }
  // These faults answer in place of the operation. Neither the start cash of a redeem nor the 5 of
  // the apply may have been credited.
  EXPECT_EQ(cash("ann"), 0) << "a faulted call took effect";
}

// Feeds raw 200 answers to the decoders. Each lambda reduces its call to an error and a printed
// value, so one table can hold answers of different types; structured values are encoded back to
// JSON for the comparison.
TEST_F(Meta, AnswersOfEveryShape) {
  auto balance = [](city::MetaBank& b) -> std::pair<Outcome, std::string> {
    auto r = b.Balance(ctx(), "cash:ann");
    return {errorOf(r), r ? std::to_string(*r) : ""};
  };
  auto done = [](city::MetaBank& b) -> std::pair<Outcome, std::string> {
    auto r = b.Done(ctx(), "k");
    return {errorOf(r), r ? (*r ? "true" : "false") : ""};
  };
  auto keys = [](city::MetaBank& b) -> std::pair<Outcome, std::string> {
    auto r = b.Keys(ctx(), "car:");
    // Encoding the decoded list shows that "keys":null is read as an empty list, printed as [].
    return {errorOf(r), r ? base::json::encode(*r) : ""};
  };
  auto record = [](city::MetaBank& b) -> std::pair<Outcome, std::string> {
    auto r = b.Record(ctx(), "car:ann");
    return {errorOf(r), r ? *r : ""};
  };
  auto presence = [](city::MetaBank& b) -> std::pair<Outcome, std::string> {
    auto r = b.Presence(ctx(), "riverside", {"ann"});
    // The decoded structure is printed again, so a field it does not know, such as "x" in the
    // friend below, disappears from the expected text.
    return {errorOf(r), r ? base::json::encode(*r) : ""};
  };
  auto travel = [](city::MetaBank& b) -> std::pair<Outcome, std::string> {
    // Travel has no value to read, and its answer body is ignored: even "not json at all" with
    // status 200 is a success.
    return {errorOf(b.Travel(ctx(), "ann", "riverside", "hilltop")), ""};
  };
  auto complaint = [](city::MetaBank& b) -> std::pair<Outcome, std::string> {
    return {errorOf(b.Complaint(ctx(), "riverside", "ann", "bob", "cheat", "")), ""};
  };
  auto apply = [](city::MetaBank& b) -> std::pair<Outcome, std::string> {
    auto r = b.Apply(ctx(), ledger::Transfer("gift:2", "gift", "sys:x", "cash:ann", 5));
    return {errorOf(r), r ? base::json::encode(*r) : ""};
  };
  using call = std::function<std::pair<Outcome, std::string>(city::MetaBank&)>;
  struct tc {
    const char* path;
    call run;
    std::string body;
    std::string want;  // the value read, or the start of the error text
  };
  // Checked as a prefix, because what follows it is the parser's own message.
  const std::string decodeBalance = "decode /v1/city/balance: ";
  // A missing or null balance reads as 0, and the key matches in another case too. Numbers must be
  // written as integers within 64 bits: -9223372036854775808 is the smallest and passes,
  // 9223372036854775808 is one above the largest and fails, and 1e3 fails although its value is
  // whole. The body of 9 << 20, or 9437184, spaces is over the limit of 8388608 bytes and gets an
  // error that says so.
  const tc cases[] = {
      {"balance", balance, R"({"balance":7,"more":[1,{"x":2}]})", "7"},
      {"balance", balance, R"({"Balance":7})", "7"},
      {"balance", balance, "{}", "0"},
      {"balance", balance, "null", "0"},
      {"balance", balance, R"({"balance":-9223372036854775808})", "-9223372036854775808"},
      {"balance", balance, R"({"balance":1.5})", decodeBalance},
      {"balance", balance, R"({"balance":1e3})", decodeBalance},
      {"balance", balance, R"({"balance":9223372036854775808})", decodeBalance},
      {"balance", balance, R"({"balance":"7"})", decodeBalance},
      {"balance", balance, "[7]", decodeBalance},
      {"balance", balance, "", decodeBalance},
      {"balance", balance, "{\"balance\":7", decodeBalance},
      {"balance", balance, std::string(9 << 20, ' '), decodeBalance + "answer body over 8388608 bytes"},
      {"done", done, R"({"done":true})", "true"},
      {"done", done, R"({"done":1})", "decode /v1/city/done: "},
      {"keys", keys, R"({"keys":["car:a","car:b"]})", R"(["car:a","car:b"])"},
      {"keys", keys, R"({"keys":null})", "[]"},
      {"keys", keys, R"({"keys":["car:a",2]})", "decode /v1/city/keys: "},
      {"record", record, R"({"value":"v1"})", "v1"},
      {"record", record, R"({"value":{}})", "decode /v1/city/record: "},
      {"presence", presence,
       R"({"friends":{"ann":[{"id":"bob","name":"Bob","x":1}]},"blocked":{"ann":["eve"]},"sanctions":{"ann":{"mute":17}}})",
       R"({"friends":{"ann":[{"id":"bob","name":"Bob"}]},"blocked":{"ann":["eve"]},"sanctions":{"ann":{"mute":17}}})"},
      {"presence", presence, R"({"sanctions":{"ann":{"mute":0.5}}})", "decode /v1/city/presence: "},
      {"travel", travel, "", ""},
      {"travel", travel, "not json at all", ""},
      {"complaint", complaint, "", ""},
      {"apply", apply, R"({"balances":{"cash:ann":5,"sys:x":-5}})", R"({"cash:ann":5,"sys:x":-5})"},
      {"apply", apply, R"({"balances":{"cash:ann":"5"}})", "decode /v1/city/apply: "},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, so that a failing case does not print the nine-megabyte body.
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 80));
    // Three, for the resends an undecodable apply answer causes.
    d.fault(std::string("/v1/city/") + c.path,
            Fault{.mode = FaultMode::Status, .count = 3, .status = 200, .body = c.body});
    auto [err, value] = c.run(*bank);
    // The expected text itself selects the branch; no expected value of a successful case begins
    // with "decode ".
    if (c.want.starts_with("decode ")) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(text(err).starts_with(c.want)) << text(err);
    } else {
      EXPECT_EQ(text(err), "ok");
      EXPECT_EQ(value, c.want);
    }
  }
}

// The service accepts the ticket here, but the player it names is empty or contains a colon. A
// colon separates the parts of account names such as cash:ann, so it cannot be part of an id.
TEST_F(Meta, IdentitiesTheGameCannotUseFailTheJoin) {
  struct tc {
    std::string body, want;
  };
  const tc cases[] = {
      {R"({"cash":5})", R"(meta API redeem: bad player "")"},
      {R"({"player":"","arriving":true})", R"(meta API redeem: bad player "")"},
      {R"({"player":"ann:2","cash":5,"arriving":true})", R"(meta API redeem: bad player "ann:2")"},
      {R"({"player":":"})", R"(meta API redeem: bad player ":")"},
  };
  for (const auto& c : cases) {
    d.fault("/v1/city/redeem", Fault{.mode = FaultMode::Status, .count = 1, .status = 200, .body = c.body});
    auto j = bank->Join(ctx(), "t-ann", "ann");
    EXPECT_EQ(text(errorOf(j)), c.want);
    // The player was not turned away by the service, so the error must not look like a refused
    // ticket.
    EXPECT_FALSE(base::is(j.error(), city::ErrRefused));
  }
  // Two of the answers above said "arriving":true. A join that fails must leave no arrival behind
  // for its player.
  EXPECT_FALSE(bank->Arrived("ann:2"));
  EXPECT_FALSE(bank->Arrived(""));
}

// Follows one player through an ordinary join, a refused one, a landing and a repeated join; each
// step depends on the state the earlier ones left in the double.
TEST_F(Meta, ATicketJoinsWithTheServicesCashAndArrivesOnce) {
  auto j = bank->Join(ctx(), "t-ann", "whatever");
  ASSERT_TRUE(j) << text(j.error());
  EXPECT_EQ(j->Player, "ann");
  EXPECT_EQ(j->Cash, 500);
  EXPECT_FALSE(bank->Arrived("ann")) << "an ordinary join";

  auto refused = bank->Join(ctx(), "t-nobody", "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::is(refused.error(), city::ErrRefused));

  // ann flies here from another city; the redeem of the landing says so, once.
  auto elsewhere = make(city::metaTimeout);
  // Sent by a second client, so bank can learn of the flight only from the service's answer to the
  // next redeem.
  ASSERT_TRUE(elsewhere->Travel(ctx(), "ann", "hilltop", "riverside"));
  j = bank->Join(ctx(), "t-ann", "ann");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Cash, 500) << "start cash is credited once per player";
  // The first question consumes the arrival, which is why the same question right after it gives
  // false.
  EXPECT_TRUE(bank->Arrived("ann"));
  EXPECT_FALSE(bank->Arrived("ann"));
  // A new redeem without a new flight does not bring the arrival back.
  ASSERT_TRUE(bank->Join(ctx(), "t-ann", "ann"));
  EXPECT_FALSE(bank->Arrived("ann"));
}

// Each case spoils the first send of an apply. With .after set, the service has already applied
// the entry when the answer is lost, so the resend meets a known key; without it, the resend does
// the work. The caller must see the same result both ways.
TEST_F(Meta, AnUnknownApplyOutcomeIsResentUnderItsKeyAndAppliedOnce) {
  struct tc {
    const char* name;
    Fault fault;
  };
  const tc cases[] = {
      {"status", {.mode = FaultMode::Status, .status = 500}},
      {"status after", {.mode = FaultMode::Status, .status = 502, .after = true}},
      {"torn", {.mode = FaultMode::Torn}},
      {"torn after", {.mode = FaultMode::Torn, .after = true}},
      {"drop", {.mode = FaultMode::Drop}},
      {"drop after", {.mode = FaultMode::Drop, .after = true}},
      {"late", {.mode = FaultMode::Delay, .delay = lateMs}},
      {"late after", {.mode = FaultMode::Delay, .delay = lateMs, .after = true}},
  };
  // Running total over the cases, 10 more for each and 80 at the end. An entry applied twice would
  // add 20 and show at once.
  std::int64_t want = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a key of its own, because a key used before would count as already applied
    // and add nothing.
    const std::string key = std::string("gift:") + c.name;
    auto e = ledger::Transfer(key, "gift", "sys:x", "cash:ann", 10);
    ASSERT_TRUE(quick->Balance(ctx(), "cash:ann"));  // the connection is in use before the fault
    d.fault("/v1/city/apply", c.fault);
    // In the late cases the answer is held for 3 s, so the quick client gives up after 1 s and
    // still has about 4 s of its 5 s deadline for the resend.
    auto r = quick->Apply(ctx(), e);
    ASSERT_TRUE(r) << text(r.error());
    want += 10;
    EXPECT_EQ(r->at("cash:ann"), want);
    EXPECT_EQ(cash("ann"), want);
    EXPECT_TRUE(d.state().ledger.keys.contains(key));
    auto sent = calls("/v1/city/apply");
    ASSERT_GE(sent.size(), 2u);
    // Both sends must match the encoded entry byte for byte. A changed key would make the second
    // one a new payment.
    EXPECT_EQ(sent[sent.size() - 1].body, ledger::EncodeEntry(e));
    EXPECT_EQ(sent[sent.size() - 2].body, ledger::EncodeEntry(e));
  }
  // Eight cases, 16 requests: one spoiled send and one resend each, with no further tries hidden
  // among them.
  EXPECT_EQ(calls("/v1/city/apply").size(), 2 * std::size(cases));
}

// Here the fault lasts for all three sends, so the client has to give up. The error is that of the
// transport or the status, since nobody knows whether the ledger took the entry.
TEST_F(Meta, AnApplyStillUnknownAfterItsResendsFailsWithoutALedgerSentinel) {
  struct tc {
    Fault fault;
    std::string want;
  };
  // A status error names the operation, while a transport error names the whole path.
  const tc cases[] = {
      {{.mode = FaultMode::Status, .count = 3, .status = 500}, "meta API apply: status 500"},
      {{.mode = FaultMode::Drop, .count = 3}, "meta API /v1/city/apply: Server returned nothing (no headers, no data)"},
  };
  for (const auto& c : cases) {
    const auto before = calls("/v1/city/apply").size();
    d.fault("/v1/city/apply", c.fault);
    auto r = bank->Apply(ctx(), ledger::Transfer("gift:x", "gift", "sys:x", "cash:ann", 10));
    EXPECT_EQ(text(errorOf(r)), c.want);
    EXPECT_EQ(calls("/v1/city/apply").size() - before, 3u);
  }
  EXPECT_EQ(cash("ann"), 0);

  // A definite answer is never resent; not enough money is one.
  auto r = bank->Apply(ctx(), ledger::Transfer("buy:1", "buy", "cash:ann", "sys:x", 10));
  // The ledger holds nothing for ann, so a payment of 10 is refused.
  EXPECT_TRUE(base::is(r.error(), ledger::ErrInsufficient));
  auto sent = calls("/v1/city/apply");
  // The request before the last is still the final resend of gift:x. Had buy:1 been resent, the
  // last two bodies would be equal.
  EXPECT_NE(sent[sent.size() - 2].body, sent.back().body);

  // Neither is a deadline that leaves no room for another try.
  d.fault("/v1/city/apply", Fault{.mode = FaultMode::Status, .count = 3, .status = 500});
  const auto before = calls("/v1/city/apply").size();
  // With 50 ms left the client does not start a wait it cannot finish. It returns the first
  // answer, status 500, and not a deadline error.
  EXPECT_EQ(text(errorOf(bank->Apply(ctx(50ms), ledger::Transfer("gift:y", "gift", "sys:x", "cash:ann", 1)))),
            "meta API apply: status 500");
  EXPECT_EQ(calls("/v1/city/apply").size() - before, 1u);
}

// Only an apply is resent. A balance fails on its first fault, and the text tells the kinds of
// failure apart.
TEST_F(Meta, OtherCallsAreSentOnceAndSayWhatWentWrong) {
  struct tc {
    const char* name;
    Fault fault;
    base::Duration left;
    std::string want;  // or the start of it
  };
  // The answer is 3 s late in the first two cases, and the nearer limit decides the text: with 5 s
  // left the client's 1 s timeout fires first, with 100 ms left the context's deadline does. A
  // torn answer fails later, in the JSON decoder.
  const tc cases[] = {
      {"late", {.mode = FaultMode::Delay, .delay = lateMs}, 5s, "meta API /v1/city/balance: Timeout was reached"},
      {"deadline first",
       {.mode = FaultMode::Delay, .delay = lateMs},
       100ms,
       "meta API /v1/city/balance: context deadline exceeded"},
      {"drop",
       {.mode = FaultMode::Drop},
       5s,
       "meta API /v1/city/balance: Server returned nothing (no headers, no data)"},
      {"torn", {.mode = FaultMode::Torn, .after = true}, 5s, "decode /v1/city/balance: json: "},
      {"status", {.mode = FaultMode::Status, .status = 500}, 5s, "meta API balance: status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(quick->Balance(ctx(), "cash:ann"));  // reuse the connection, as play does
    const auto before = calls("/v1/city/balance").size();
    d.fault("/v1/city/balance", c.fault);
    // The context is built here, after the warm-up call, so a short deadline such as 100 ms is
    // spent on the faulted request alone.
    EXPECT_TRUE(text(errorOf(quick->Balance(ctx(c.left), "cash:ann"))).starts_with(c.want));
    EXPECT_EQ(calls("/v1/city/balance").size() - before, 1u);
  }
}

// The deadline is 10 s away and the answer 3 s, so the stop after 50 ms comes first. The text must
// say canceled, not deadline exceeded.
TEST_F(Meta, CancellingTheContextEndsTheCall) {
  d.fault("/v1/city/balance", Fault{.mode = FaultMode::Delay, .delay = 3000ms});
  std::stop_source cancel;
  // Declared after cancel, so the thread is joined before the stop source it refers to is
  // destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel.request_stop();
  });
  auto r = bank->Balance(ctx(10s, cancel.get_token()), "cash:ann");
  EXPECT_EQ(text(errorOf(r)), "meta API /v1/city/balance: context canceled");
}

TEST_F(Meta, NothingListeningOrNobodyVouchingForTheCertificate) {
  auto closed = city::NewMetaBank("http://127.0.0.1:1", secret);
  ASSERT_TRUE(closed);
  EXPECT_EQ(text(errorOf((*closed)->Balance(ctx(), "cash:ann"))),
            "meta API /v1/city/balance: Couldn't connect to server");

  // The certificate carries the name used in the URL below, so what fails is the trust in its
  // issuer and not a mismatch of names.
  auto cert = net::generateCertificate("localhost");
  ASSERT_TRUE(cert);
  httplib::SSLServer tls(cert->x509(), cert->key());
  // A valid answer, so a client that skipped the verification would succeed and the check below
  // would show "ok".
  tls.Post("/v1/city/balance", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"balance":1})", "application/json");
  });
  // Binding comes first because the port is chosen here and the URL needs it; the accept loop then
  // runs on a thread of its own.
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::sleep_for(1ms);
  auto b = city::NewMetaBank("https://localhost:" + std::to_string(port), secret);
  ASSERT_TRUE(b);
  EXPECT_EQ(text(errorOf((*b)->Balance(ctx(), "cash:ann"))),
            "meta API /v1/city/balance: SSL peer certificate or SSH remote key was not OK");
  // Ends listen_after_bind(). Without it the join in the destructor of serving would wait forever.
  tls.stop();
}

TEST_F(Meta, ALoopbackServiceIsReachedPastAnyProxy) {
  // A proxy that is not there: a call that went through it would fail.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  // The result is kept until the variables are cleared again, as they belong to the whole process
  // and would reach later tests.
  auto r = bank->Balance(ctx(), "cash:ann");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(text(errorOf(r)), "ok");
}

// Callers can find out by dynamic_cast what a bank supports, so a LocalBank must give null for
// these three interfaces. Building the meta client needs no reachable service.
TEST(Banks, OnlyTheMetaBankOffersTheOptionalInterfaces) {
  std::shared_ptr<city::Bank> local = std::make_shared<city::LocalBank>();
  std::shared_ptr<city::Bank> meta = *city::NewMetaBank("https://meta.example.com", "s");
  EXPECT_EQ(dynamic_cast<city::travelBank*>(local.get()), nullptr);
  EXPECT_EQ(dynamic_cast<city::friendsBank*>(local.get()), nullptr);
  EXPECT_EQ(dynamic_cast<city::complaintBank*>(local.get()), nullptr);
  EXPECT_NE(dynamic_cast<city::travelBank*>(meta.get()), nullptr);
  EXPECT_NE(dynamic_cast<city::friendsBank*>(meta.get()), nullptr);
  EXPECT_NE(dynamic_cast<city::complaintBank*>(meta.get()), nullptr);
}

TEST(MetaURL, OnlyTLSLeavesTheMachine) {
  struct tc {
    std::string url, secret;
    bool ok;
  };
  const tc cases[] = {
      {"https://meta.example.com", "s", true},
      {"https://meta.example.com:8443/base", "s", true},
      {"HTTPS://meta.example.com", "s", true},
      {"https://user:pw@meta.example.com", "s", true},
      {"http://127.0.0.1:8870", "s", true},
      {"http://127.200.1.9", "s", true},
      {"http://localhost:8870", "s", true},
      {"http://LocalHost", "s", true},
      {"http://[::1]:8870", "s", true},
      {"http://meta.example.com", "s", false},
      {"http://user:pw@meta.example.com", "s", false},
      {"http://128.0.0.1", "s", false},
      {"http://10.0.0.1", "s", false},
      {"http://localhost.example.com", "s", false},
      {"http://[::2]", "s", false},
      {"http://[::ffff:127.0.0.1]", "s", false},
      {"ftp://127.0.0.1", "s", false},
      {"file:///etc/passwd", "s", false},
      {"meta.example.com", "s", false},
      {"", "s", false},
      {"https://meta.example.com\r\nX-Evil: 1", "s", false},
      {"https://meta.example.com\t", "s", false},
      {"https://meta.example.com", "s\r\nX-Evil: 1", false},
      {"https://meta.example.com", std::string("s\0t", 3), false},
      {"https://meta.example.com", "s\x7f", false},
  };
  for (const auto& c : cases) {
    // Quoted, so that line breaks and other control characters are readable in a failure message.
    SCOPED_TRACE(base::quote(c.url) + " " + base::quote(c.secret));
    auto b = city::NewMetaBank(c.url, c.secret);
    EXPECT_EQ(b.has_value(), c.ok);
    if (b) continue;
    const std::string& t = b.error().text();
    EXPECT_TRUE(t == "-meta must be https (plain http only to a loopback address)" ||
                t == "-meta holds a control character" || t == "-city-secret holds a control character")
        << t;
    // The refused URL with user:pw must not be echoed in the error, since that would put the
    // password into the output.
    EXPECT_EQ(t.find("pw"), std::string::npos);
  }
}

TEST_F(Meta, TheHeartbeatKeepsTellingTheCertificateAndOutlivesAFailure) {
  auto sink = std::make_shared<base::MemorySink>();
  // Set before the thread starts, so the first report of the certificate is the one that fails.
  d.fault("/v1/city/cert", Fault{.mode = FaultMode::Status, .count = 1, .status = 500});
  std::stop_source run;
  // std::thread copies its arguments, so the bank is passed with std::ref; it has to outlive the
  // join below.
  std::thread beat(city::certHeartbeat, run.get_token(), std::ref(*bank), "riverside", "PEM-1", base::Logger(sink),
                   city::HeartbeatTiming{.interval = 5ms, .deadline = city::metaTimeout});
  // Three calls are one failure and at least two successes. The time limit turns a heartbeat that
  // stopped early into a failed check, not a hanging test.
  const auto until = base::Steady::now() + 10s;
  while (calls("/v1/city/cert").size() < 3 && base::Steady::now() < until) std::this_thread::sleep_for(5ms);
  run.request_stop();
  // The join comes before the sink is read, so no line can still be added.
  beat.join();
  EXPECT_GE(calls("/v1/city/cert").size(), 3u);
  EXPECT_EQ(d.state().certs["riverside"], "PEM-1");
  const auto lines = sink->lines();
  // One line for one failure: the successful reports log nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(level=WARN msg="tell the meta API the certificate" err="meta API cert: status 500")"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(sink->text().find(secret), std::string::npos);
}

// The money worker applies while the heartbeat tells the certificate: each thread on a
// handle and a connection of its own.
TEST_F(Meta, TheWorkerAndTheHeartbeatEachKeepTheirOwnConnection) {
  constexpr int jobs = 200;
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  // Runs each completion at once on the thread that delivers it. The counters are atomic because
  // this test's thread polls them meanwhile.
  city::MoneyWorker worker([&](city::Completion c, std::stop_token) {
    if (c) c();
  });
  worker.start();
  std::stop_source run;
  std::thread beat(city::certHeartbeat, run.get_token(), std::ref(*bank), "riverside", "PEM-2", base::Logger(),
                   city::HeartbeatTiming{.interval = 1ms, .deadline = city::metaTimeout});
  for (int i = 0; i < jobs; ++i) {
    // The index is captured by value because the job runs after the loop has moved on. The other
    // locals are taken by reference and were declared before worker, so they outlive it.
    ASSERT_TRUE(worker.offer([&, i](const ledger::Context& c) -> city::Completion {
      auto r = bank->Apply(c, ledger::Transfer("gift:" + std::to_string(i), "gift", "sys:x", "cash:ann", 1));
      // Keeps just the flag by value, as r is gone when the completion runs.
      return [&, ok = r.has_value()] { (ok ? done : failed).fetch_add(1); };
    }));
  }
  const auto until = base::Steady::now() + 30s;
  while (done + failed < jobs && base::Steady::now() < until) std::this_thread::sleep_for(5ms);
  run.request_stop();
  beat.join();
  EXPECT_EQ(done.load(), jobs);
  EXPECT_EQ(cash("ann"), jobs);
  EXPECT_EQ(d.state().certs["riverside"], "PEM-2");
  // Over 200 requests from two threads use exactly two connections: each thread reuses its own,
  // and none is shared or opened per call. This thread makes no bank call, since cash() reads the
  // double directly.
  EXPECT_EQ(d.state().connections, 2u);
}

}  // namespace
