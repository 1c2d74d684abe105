// The meta service client's cost over loopback HTTP, against the double, reported and never
// asserted:
// - MetaBank::Apply against a bare libcurl POST loop of the same bodies and headers over one
//   reused connection, taking turns in the same run (counter apply_vs_bare: Apply's rate as
//   a share of the bare one; the target is at least 0.8);
// - connections the double sees while each of four client threads applies 1 000 entries
//   (counter connections_per_thread; the target is 1).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <thread>

#include "base/format.h"
#include "city/metabank.h"
#include "metad/metad.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string secret = "bench-secret";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Counted from the moment of the call, so each Apply gets ten seconds of its own.
ledger::Context deadline() { return {base::Steady::now() + std::chrono::seconds(10), {}}; }

// kind and n together make the first string distinct: "meta" and 255 give "meta:", 22 zeros and
// "ff", with "player55" as the account.
ledger::Entry gift(std::string_view kind, std::uint64_t n) {
  return ledger::Transfer(base::format("%s:%024x", kind, n), "bench gift", "sys:bench",
                          ledger::Cash("player" + std::to_string(n % 100)), 1);
}

// libcurl takes any return other than the full byte count as a write error and fails the transfer.
std::size_t collect(char* p, std::size_t size, std::size_t n, void* body) {
  static_cast<std::string*>(body)->append(p, size * n);
  return size * n;
}

void BM_ApplyVsBarePost(benchmark::State& state) {
  base::httpInit();
  metad::Double d({.secret = secret, .startCash = 0, .refused = {}, .log = std::nullopt});
  if (!d.start()) return state.SkipWithError("the double did not start");
  auto bank = city::NewMetaBank(d.url(), secret);
  if (!bank) return state.SkipWithError(bank.error().text().c_str());

  CURL* bare = curl_easy_init();
  const std::string url = d.url() + "/v1/city/apply", auth = "Authorization: Bearer " + secret;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // An empty value removes the Expect header libcurl may add by itself, and with it the wait for a
  // 100 answer.
  headers = curl_slist_append(headers, "Expect:");
  std::string answer;
  curl_easy_setopt(bare, CURLOPT_URL, url.c_str());
  // libcurl keeps only the pointer to the list, so it is freed after the last request.
  curl_easy_setopt(bare, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(bare, CURLOPT_NOSIGNAL, 1L);
  // Bypasses any proxy set in the environment, so the requests go straight to loopback.
  curl_easy_setopt(bare, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(bare, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(bare, CURLOPT_WRITEDATA, &answer);

  std::uint64_t n = 0;
  Clock::duration applyTime{}, bareTime{};
  for (auto _ : state) {
    // Both payloads are built before t0, so that work counts for neither side. They share n and
    // differ in kind, which keeps the two entries apart in the one double.
    const ledger::Entry e = gift("meta", n);
    const std::string body = ledger::EncodeEntry(gift("bare", n));
    ++n;
    auto t0 = Clock::now();
    auto r = (*bank)->Apply(deadline(), e);
    auto t1 = Clock::now();
    answer.clear();
    // The body isn't copied, so it must live until curl_easy_perform returns.
    curl_easy_setopt(bare, CURLOPT_POSTFIELDS, body.c_str());
    CURLcode c = curl_easy_perform(bare);
    auto t2 = Clock::now();
    if (!r || c != CURLE_OK) {
      state.SkipWithError(r ? curl_easy_strerror(c) : r.error().text().c_str());
      break;
    }
    applyTime += t1 - t0;
    bareTime += t2 - t1;
    // Only Apply's time is reported, so the three seconds of MinTime are filled by Apply alone.
    state.SetIterationTime(seconds(t1 - t0));
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(bare);
  state.counters["apply_per_s"] = static_cast<double>(n) / seconds(applyTime);
  state.counters["bare_per_s"] = static_cast<double>(n) / seconds(bareTime);
  // Both rates have the same n, which cancels out: 2 s bare against 2.5 s for Apply gives 0.8.
  state.counters["apply_vs_bare"] = seconds(bareTime) / seconds(applyTime);
  state.counters["connections"] = static_cast<double>(d.state().connections);  // the bank's and the bare one
}
BENCHMARK(BM_ApplyVsBarePost)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

void BM_ConnectionsPerClientThread(benchmark::State& state) {
  constexpr int threads = 4, calls = 1000;
  double perThread = 0;
  for (auto _ : state) {
    // A new double for each iteration starts the connection count afresh.
    metad::Double d({.secret = secret, .startCash = 0, .refused = {}, .log = std::nullopt});
    if (!d.start()) return state.SkipWithError("the double did not start");
    auto bank = city::NewMetaBank(d.url(), secret);
    if (!bank) return state.SkipWithError(bank.error().text().c_str());
    std::atomic<int> failed{0};
    {
      // The jthreads join when this block closes, so failed and the connection count are read
      // after the last call has ended.
      std::vector<std::jthread> clients;
      for (int t = 0; t < threads; ++t) {
        // t is copied because the loop changes it while the thread runs; the rest outlives the
        // threads and is shared by reference.
        clients.emplace_back([&, t] {
          for (int i = 0; i < calls; ++i) {
            if (!(*bank)->Apply(deadline(), gift("thread" + std::to_string(t), static_cast<std::uint64_t>(i))))
              failed.fetch_add(1);
          }
        });
      }
    }
    if (failed > 0) return state.SkipWithError("an apply failed");
    // Four connections for the four threads give 1, eight give 2.
    perThread = static_cast<double>(d.state().connections) / threads;
  }
  state.counters["connections_per_thread"] = perThread;
}
// Wall time is used because the work runs in the client threads while the benchmark's own thread
// mostly waits to join them.
BENCHMARK(BM_ConnectionsPerClientThread)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
