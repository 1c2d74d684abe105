// The online mode end to end: build/city with -meta against build/metad, played by build/bot
// with a ticket.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "e2e/support/proc.h"

namespace {

using namespace std::chrono_literals;

// Both sides get this value, metad through its environment and the city through a flag. The first
// test also searches both logs for it, so it must be text that would not turn up there by chance.
const std::string secret = "e2e-city-secret";

// (status, body) of a request to a loopback URL; a body means POST. Status 0: no answer.
std::pair<long, std::string> http(const std::string& url, const std::string* body = nullptr) {
  std::pair<long, std::string> out{0, {}};
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  // The star turns proxies off for every host, so a proxy set in the environment can't take the
  // loopback request.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // libcurl keeps only the pointer and does not copy the text, so the body must stay alive until
  // the transfer below is over.
  if (body) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.second);
  // The plus turns the lambda into a plain function pointer, which a variadic call needs.
  // Returning any count other than size * n would make curl abort the transfer.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t size, std::size_t n, void* to) {
        static_cast<std::string*>(to)->append(p, size * n);
        return size * n;
      });
  // The status is read only after a complete transfer. One that breaks off midway leaves 0, even
  // if part of the body has arrived.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.first);
  curl_easy_cleanup(c);
  return out;
}

// build/metad on a port of its choosing, with one ticket for ann.
struct Metad {
  e2e::Spawned proc;
  std::string url;

  Metad() {
    proc = e2e::spawn({"./metad", "-addr", "127.0.0.1:0", "-start-cash", "750", "-tickets", "ticket-ann=ann"},
                      {{"KIV_CITY_SECRET", secret}});
    if (!e2e::waitFor(proc.err, "metad listening", 10s)) throw std::runtime_error("metad: " + log());
    std::smatch m;
    const std::string text = log();
    if (!std::regex_search(text, m, std::regex("addr=(127\\.0\\.0\\.1:\\d+)"))) throw std::runtime_error(text);
    url = "http://" + m[1].str();
  }
  ~Metad() {
    kill(proc.pid, SIGTERM);
    e2e::waitExit(proc, 5s);
  }
  std::string log() const { return e2e::readAll(proc.err); }
  void fault(const std::string& json) {
    if (http(url + "/control/fault", &json).first != 200) throw std::runtime_error("fault " + json);
  }
  // A reply that does not parse gives a default Value, so callers check for a key before they read
  // it.
  base::json::Value state() const {
    auto v = base::json::parse(http(url + "/control/state").second);
    return v ? *v : base::json::Value();
  }
};

// A city server of the online mode.
std::unique_ptr<e2e::Server> online(const std::string& meta) {
  auto s = std::make_unique<e2e::Server>(std::vector<std::string>{"-meta", meta, "-city-secret", secret});
  s->token = "ticket-ann";
  return s;
}

std::string reasonOf(const e2e::BotRun& r) {
  return r.summaries.empty() ? "no summary" : r.summaries[0]["reason"].get<std::string>();
}

TEST(Meta, ATicketJoinsWithTheServicesCashAndTheServiceHoldsTheCertificate) {
  Metad m;
  auto s = online(m.url);
  const std::string pem = e2e::readAll(s->cert);
  ASSERT_FALSE(pem.empty());
  // The heartbeat's first call is made as the server starts.
  std::string held;
  // Polls up to 100 times with 50 ms between tries, so about 5 seconds plus the time of the
  // requests.
  for (int i = 0; i < 100 && held != pem; ++i) {
    auto st = m.state();
    if (st.contains("certs") && st["certs"].contains("riverside")) held = st["certs"]["riverside"].get<std::string>();
    if (held != pem) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(held, pem);

  auto r = e2e::runBot(*s, {"-duration", "2"}, 30s);
  ASSERT_EQ(r.summaries.size(), 1u) << r.events;
  EXPECT_TRUE(r.summaries[0]["welcomed"].get<bool>()) << r.events;
  EXPECT_EQ(r.summaries[0]["cash"].get<std::int64_t>(), 750);
  // The calls are fetched before the second bot runs, so the redeem found below belongs to
  // ticket-ann.
  auto calls = base::json::parse(http(m.url + "/control/requests").second);
  ASSERT_TRUE(calls && calls->is_array() && !calls->empty());
  auto redeem =
      std::find_if(calls->begin(), calls->end(), [](const auto& c) { return c["path"] == "/v1/city/redeem"; });
  ASSERT_NE(redeem, calls->end());
  // The body is compared as text, so key order and spacing count too.
  EXPECT_EQ((*redeem)["body"], R"({"ticket":"ticket-ann","city":"riverside"})");

  s->token = "ticket-nobody";
  r = e2e::runBot(*s, {"-duration", "2"}, 30s);
  EXPECT_EQ(reasonOf(r), "bad token") << r.events;

  // Checked last, so that the logs cover an accepted and a refused join.
  EXPECT_EQ(s->log().find(secret), std::string::npos);
  EXPECT_EQ(m.log().find(secret), std::string::npos);
}

TEST(Meta, AFailingOrAbsentServiceRejectsTheJoinAndSaysWhy) {
  Metad m;
  m.fault(R"({"path":"/v1/city/redeem","mode":"status","status":500,"count":1})");
  auto s = online(m.url);
  auto r = e2e::runBot(*s, {"-duration", "2"}, 30s);
  EXPECT_EQ(reasonOf(r), "money service unavailable") << r.events;
  EXPECT_TRUE(e2e::waitFor(s->proc.err, R"(level=ERROR msg=join err="meta API redeem: status 500")", 5s)) << s->log();

  // Nothing listens on port 1.
  auto down = online("http://127.0.0.1:1");
  r = e2e::runBot(*down, {"-duration", "2"}, 30s);
  EXPECT_EQ(reasonOf(r), "money service unavailable") << r.events;
  EXPECT_TRUE(e2e::waitFor(down->proc.err,
                           R"(level=ERROR msg=join err="meta API /v1/city/redeem: Couldn't connect to server")", 5s))
      << down->log();
}

TEST(Meta, AFailingCertificateCallIsLoggedAndPlayGoesOn) {
  Metad m;
  // The fault has to be in place before the city starts, because the certificate is sent at
  // startup.
  m.fault(R"({"path":"/v1/city/cert","mode":"status","status":500,"count":1})");
  auto s = online(m.url);
  EXPECT_TRUE(e2e::waitFor(s->proc.err,
                           R"(level=WARN msg="tell the meta API the certificate" err="meta API cert: status 500")", 5s))
      << s->log();
  auto r = e2e::runBot(*s, {"-duration", "2"}, 30s);
  ASSERT_EQ(r.summaries.size(), 1u) << r.events;
  EXPECT_TRUE(r.summaries[0]["welcomed"].get<bool>()) << r.events;
}

}  // namespace
