// The meta service double as any HTTP client meets it: header checks, malformed requests,
// the ledger's rules as statuses, tickets and journeys, faults and the control endpoints.
#include "metad/metad.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace {

// Serves as the service's key and the client's bearer, and is also searched for in the logs, where
// it must not appear.
const std::string secret = "double-secret";

// Each test gets a new fixture object and so its own service with an empty ledger. The client is
// declared after the service and is therefore destroyed first.
struct Double : ::testing::Test {
  metad::Double d{{.secret = secret, .startCash = 300, .refused = {"coins:"}, .log = std::nullopt}};
  std::unique_ptr<httplib::Client> http;

  void SetUp() override {
    // A fatal failure here keeps the test body from running. The client comes after the start
    // because it needs the port.
    ASSERT_TRUE(d.start());
    http = std::make_unique<httplib::Client>("127.0.0.1", d.port());
    // Requests reuse one connection, which the connection count in the control test relies on.
    http->set_keep_alive(true);
    http->set_tcp_nodelay(true);
    d.ticket("t-ann", "ann");
  }
  // (status, body) of a POST with the right headers unless told otherwise; status 0 when
  // the connection ended without an answer.
  std::pair<int, std::string> post(const std::string& path, const std::string& body,
                                   const std::string& bearer = "Bearer " + secret,
                                   const std::string& type = "application/json") {
    // An empty bearer leaves the header out altogether instead of sending it with no value.
    httplib::Headers h;
    if (!bearer.empty()) h.emplace("Authorization", bearer);
    auto r = http->Post(path, h, body, type);
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }
  // Sends no Authorization header, which the control endpoints accept.
  std::pair<int, std::string> get(const std::string& path) {
    auto r = http->Get(path);
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }
  // The amount leaves the from account and arrives in to: 100 from sys:x to cash:ann shows as -100
  // and 100. The ledger's own encoder writes the body, so its format is not repeated here.
  static std::string entry(const std::string& key, const std::string& from, const std::string& to, int amount) {
    return ledger::EncodeEntry(ledger::Transfer(key, "test", from, to, amount));
  }
};

TEST_F(Double, EveryCallNeedsTheSecretAndJSONAndAWellFormedBody) {
  struct tc {
    std::string path, body, bearer, type;
    int status;
  };
  const std::string ok = "Bearer " + secret, json = "application/json";
  // Rows with two errors pin the order of the checks: without the bearer, a wrong content type or
  // an unknown path still gives 401, not 415 or 404. The word Bearer is matched by case, while the
  // media type ignores case and parameters.
  const tc cases[] = {
      {"/v1/city/balance", R"({"account":"cash:ann"})", ok, json, 200},
      {"/v1/city/balance", R"({"account":"cash:ann"})", ok, "Application/JSON; charset=utf-8", 200},
      {"/v1/city/balance", R"({"account":"cash:ann"})", "", json, 401},
      {"/v1/city/balance", R"({"account":"cash:ann"})", "Bearer " + secret + "x", json, 401},
      {"/v1/city/balance", R"({"account":"cash:ann"})", "bearer " + secret, json, 401},
      {"/v1/city/balance", R"({"account":"cash:ann"})", ok, "text/plain", 415},
      {"/v1/city/balance", R"({"account":"cash:ann"})", "", "text/plain", 401},
      {"/v1/city/nothing", "{}", ok, json, 404},
      {"/v1/city/nothing", "{}", "", json, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.bearer + " " + c.type);
    EXPECT_EQ(post(c.path, c.body, c.bearer, c.type).first, c.status);
  }
  const char* paths[] = {"redeem", "apply", "balance", "done",     "record",
                         "keys",   "cert",  "travel",  "presence", "complaint"};
  // The bodies go from empty and unparsable to valid JSON of the wrong shape. The last object
  // gives a wrong type to the fields of all ten calls, so one body serves every path.
  const char* bodies[] = {"", "not json", "[]", "7", R"({"ticket":5,"account":5,"key":5,"prefix":5,"pem":5,
                          "player":5,"city":5,"players":"x","reporter":5,"postings":5})"};
  for (const char* p : paths) {
    for (const char* b : bodies) {
      SCOPED_TRACE(std::string(p) + " " + b);
      EXPECT_EQ(post(std::string("/v1/city/") + p, b).first, 400);
    }
  }
  auto log = d.requests();
  // Guards the fixed indexes below. They follow the order of the cases, so refused requests must
  // be logged too: entry 2 is the row without a bearer and entry 5 the one sent as plain text.
  ASSERT_GE(log.size(), std::size(cases));
  EXPECT_TRUE(log[0].bearer && log[0].json);
  EXPECT_FALSE(log[2].bearer);
  EXPECT_FALSE(log[5].json);
  for (const auto& l : log) EXPECT_EQ(l.body.find(secret), std::string::npos);
}

TEST_F(Double, ApplyAnswersByTheLedgersRules) {
  struct tc {
    std::string body;
    int status;
  };
  // The rows share one ledger and must stay in order. After funding, cash:ann holds 100, so
  // spending 101 gives 409, while sys:x may go below zero. The coins: prefix is on the refused
  // list. A single posting of 1 does not sum to zero and gives 400. A record change must name the
  // current value: "old" gives 412 because nothing is stored yet, and an empty prev then succeeds.
  const tc cases[] = {
      {entry("fund", "sys:x", "cash:ann", 100), 200},
      {entry("fund", "sys:x", "cash:ann", 100), 200},  // a repeated key changes nothing
      {entry("spend", "cash:ann", "sys:x", 101), 409},
      {entry("coins", "sys:x", "coins:ann", 1), 403},
      {R"({"key":"one","reason":"r","postings":[{"account":"cash:ann","amount":1}]})", 400},
      {R"({"key":"car","reason":"r","postings":null,"records":[{"key":"car:ann","prev":"old","value":"new"}]})", 412},
      {R"({"key":"car2","reason":"r","postings":null,"records":[{"key":"car:ann","prev":"","value":"new"}]})", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(post("/v1/city/apply", c.body).first, c.status) << c.body;
  auto [status, body] = post("/v1/city/apply", entry("fund", "sys:x", "cash:ann", 100));
  // This is the third time the same key is sent. The answer still shows 100, where applying each
  // one would have given 300.
  EXPECT_EQ(body, R"({"balances":{"cash:ann":100,"sys:x":-100}})");
  EXPECT_EQ(post("/v1/city/balance", R"({"account":"cash:ann"})").second, R"({"balance":100})");
  EXPECT_EQ(post("/v1/city/done", R"({"key":"fund"})").second, R"({"done":true})");
  EXPECT_EQ(post("/v1/city/record", R"({"key":"car:ann"})").second, R"({"value":"new"})");
  EXPECT_EQ(post("/v1/city/keys", R"({"prefix":"car:"})").second, R"({"keys":["car:ann"]})");
}

TEST_F(Double, TicketsCashFollowsThePlayerAndALandingArrivesOnce) {
  // This ticket was never issued; the fixture registers the one for ann.
  EXPECT_EQ(post("/v1/city/redeem", R"({"ticket":"t-bob","city":"a"})").first, 403);
  // The starting cash is paid at redemption, not when the ticket is issued: in the ledger test,
  // where nothing is redeemed, ann's account starts from zero.
  EXPECT_EQ(post("/v1/city/redeem", R"({"ticket":"t-ann","city":"a"})").second,
            R"({"player":"ann","cash":300,"arriving":false})");
  EXPECT_EQ(post("/v1/city/apply", entry("spend", "cash:ann", "sys:x", 100)).first, 200);
  EXPECT_EQ(post("/v1/city/travel", R"({"player":"ann","from":"a","to":"b"})").first, 200);
  // Landing in a city other than the destination does not use up the journey, and the balance
  // stays at 300 - 100 = 200 because the starting cash is not paid again.
  EXPECT_EQ(post("/v1/city/redeem", R"({"ticket":"t-ann","city":"c"})").second,
            R"({"player":"ann","cash":200,"arriving":false})");
  EXPECT_EQ(post("/v1/city/redeem", R"({"ticket":"t-ann","city":"b"})").second,
            R"({"player":"ann","cash":200,"arriving":true})");
  // The previous call consumed the journey, so the same ticket still works but no longer counts as
  // an arrival.
  EXPECT_EQ(post("/v1/city/redeem", R"({"ticket":"t-ann","city":"b"})").second,
            R"({"player":"ann","cash":200,"arriving":false})");
  EXPECT_TRUE(d.state().journeys.empty());
}

TEST_F(Double, FaultsMisbehaveForTheirCountThenStop) {
  const std::string fund = entry("fund", "sys:x", "cash:ann", 5);
  // With after set, the entry takes effect before the answer is spoiled, so the client cannot tell
  // from the reply that it was booked.
  d.fault("/v1/city/apply", {.mode = metad::FaultMode::Torn, .count = 2, .after = true});
  // The status is still 200 and the body stops after 19 of its 38 characters, so a client notices
  // only when it parses the text.
  EXPECT_EQ(post("/v1/city/apply", fund), (std::pair<int, std::string>{200, R"({"balances":{"cash:)"}));
  EXPECT_EQ(post("/v1/city/apply", fund).second, R"({"balances":{"cash:)");
  // The third call is answered in full. The balance is 5 and not 15, because the earlier calls
  // already booked this key, which makes a retry harmless.
  EXPECT_EQ(post("/v1/city/apply", fund).second, R"({"balances":{"cash:ann":5,"sys:x":-5}})");
  d.fault("/v1/city/balance", {.mode = metad::FaultMode::Drop});
  EXPECT_EQ(post("/v1/city/balance", R"({"account":"cash:ann"})").first, 0);
  d.fault("/v1/city/balance", {.mode = metad::FaultMode::Status, .status = 503, .body = "busy"});
  EXPECT_EQ(post("/v1/city/balance", R"({"account":"cash:ann"})"), (std::pair<int, std::string>{503, "busy"}));
  // No count was given for the fault above, and it struck once.
  EXPECT_EQ(post("/v1/city/balance", R"({"account":"cash:ann"})").first, 200);
  // Without "after" nothing took effect.
  d.fault("/v1/city/apply", {.mode = metad::FaultMode::Drop});
  EXPECT_EQ(post("/v1/city/apply", entry("more", "sys:x", "cash:ann", 5)).first, 0);
  // The client saw status 0, which alone does not say whether an entry was booked; the ledger
  // shows that this one was not.
  EXPECT_FALSE(d.state().ledger.keys.contains("more"));
}

TEST_F(Double, ControlEndpoints) {
  // Sends no bearer, since the control endpoints do not ask for the secret.
  auto control = [&](const std::string& path, const std::string& body) {
    auto r = http->Post(path, body, "application/json");
    return r ? r->status : 0;
  };
  EXPECT_EQ(control("/control/ticket", R"({"ticket":"t-eve","player":"eve"})"), 200);
  EXPECT_EQ(control("/control/ticket", R"({"ticket":"t-eve"})"), 400);
  EXPECT_EQ(control("/control/fault", R"({"path":"/v1/city/cert","mode":"status","status":500,"count":1})"), 200);
  // An unknown mode or a count of zero is refused, and the fault set just before stays in place:
  // the first cert call below still gets its 500.
  EXPECT_EQ(control("/control/fault", R"({"path":"/v1/city/cert","mode":"sideways"})"), 400);
  EXPECT_EQ(control("/control/fault", R"({"path":"/v1/city/cert","mode":"status","count":0})"), 400);
  EXPECT_EQ(control("/control/presence", R"({"friends":{"eve":[{"id":"ann","name":"Ann"}]}})"), 200);
  EXPECT_EQ(control("/control/presence", "[]"), 400);
  EXPECT_EQ(control("/control/nothing", "{}"), 404);

  EXPECT_EQ(post("/v1/city/redeem", R"({"ticket":"t-eve","city":"a"})").first, 200);
  EXPECT_EQ(post("/v1/city/cert", R"({"pem":"P1","city":"a"})").first, 500);
  EXPECT_EQ(post("/v1/city/cert", R"({"pem":"P2","city":"a"})").first, 200);
  // A null player list is accepted, and the answer is the friends object set through the control
  // call above.
  EXPECT_EQ(post("/v1/city/presence", R"({"city":"a","players":null})").second,
            R"({"friends":{"eve":[{"id":"ann","name":"Ann"}]}})");
  EXPECT_EQ(
      post("/v1/city/complaint", R"({"city":"a","reporter":"eve","target":"ann","kind":"k","context":"c"})").first,
      200);

  auto [status, state] = get("/control/state");
  ASSERT_EQ(status, 200);
  auto s = base::json::parse(state);
  ASSERT_TRUE(s);
  // P2 comes from the second cert call, made after the single fault was spent.
  EXPECT_EQ((*s)["certs"]["a"], "P2");
  EXPECT_EQ((*s)["balances"]["cash:eve"], 300);
  EXPECT_EQ((*s)["complaints"][0]["target"], "ann");
  // The refused and faulted calls above must therefore leave the connection open, as a reconnect
  // would raise this number.
  EXPECT_EQ((*s)["connections"], 1);
  auto [logStatus, log] = get("/control/requests");
  auto l = base::json::parse(log);
  ASSERT_TRUE(l && l->is_array());
  // The five are redeem, two cert calls, presence and complaint; control calls are not logged.
  EXPECT_EQ(l->size(), 5u);
  EXPECT_EQ((*l)[0]["path"], "/v1/city/redeem");
  EXPECT_EQ((*l)[0]["bearer"], true);
  // The log tells whether the bearer was right as true or false, never its text.
  EXPECT_EQ(log.find(secret), std::string::npos);
}

}  // namespace
