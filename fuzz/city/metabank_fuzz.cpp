// Any bytes as the meta service's answer to every operation: the first byte picks the status
// (or a call that got none, or a 200 whose body broke off), the rest is the body. Each
// operation gives a value or an error, never a crash; a join never admits an identity the
// game cannot use, and an arrival mark is read once.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "city/metabank.h"

namespace {

constexpr int statuses[] = {200, 200, 200, 200, 400, 403, 409, 412, 500, 302, 0, -1};

// Answers every request with the status and body of the input.
class scripted : public base::HttpClient {
 public:
  int status = 200;
  std::string body;
  base::Result<base::HttpAnswer> post(const base::HttpPost& req) override {
    if (status == 0) return base::fail("Couldn't connect to server");
    base::HttpAnswer a;
    a.status = status < 0 ? 200 : status;
    if (a.status == 200 && req.wantBody) {
      a.body = body;
      if (status < 0) a.bodyError = base::Error("Timeout was reached");
    }
    return a;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static auto client = std::make_shared<scripted>();
  client->status = statuses[data[0] % std::size(statuses)];
  client->body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  auto made = city::NewMetaBank("http://127.0.0.1:1", "secret");
  if (!made) std::abort();
  city::MetaBank& bank = **made;
  bank.Client = client;
  bank.City = "riverside";
  // Past before any resend could start, so an unknown apply outcome is tried once.
  const ledger::Context ctx(base::Steady::now() + std::chrono::milliseconds(1), {});

  if (auto j = bank.Join(ctx, "ticket", "name")) {
    if (j->Player.empty() || j->Player.find(':') != std::string::npos) std::abort();
    if (bank.Arrived(j->Player) && bank.Arrived(j->Player)) std::abort();
  }
  (void)bank.Apply(ctx, ledger::Transfer("k", "r", "sys:x", "cash:ann", 1));
  (void)bank.Balance(ctx, "cash:ann");
  (void)bank.Done(ctx, "k");
  (void)bank.Record(ctx, "car:ann");
  (void)bank.Keys(ctx, "car:");
  (void)bank.SetCert(ctx, "riverside", "PEM");
  (void)bank.Travel(ctx, "ann", "riverside", "hilltop");
  (void)bank.Presence(ctx, "riverside", {"ann"});
  (void)bank.Complaint(ctx, "riverside", "ann", "bob", "cheat", "");
  return 0;
}
