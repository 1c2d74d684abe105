// Any bytes as police.json, gangs.json, jobs.json, tutorial.json, banks.json and collector.json:
// each loader gives an error or rules, never a crash; rules that load from valid UTF-8 encode to
// a file that loads again to the same rules; the van's bags of whatever the file says add up to
// its money, no more of them than the cap. (Encoding replaces bad UTF-8, which may merge two map keys, so
// other inputs are only loaded.)
//
// The loaders read files, so each input is written to one scratch file of this process.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "city/banks.h"
#include "city/collector.h"
#include "city/gangs.h"
#include "city/jobs.h"
#include "city/police_rules.h"

namespace {

// Removed after every input: libFuzzer may end the process without running destructors.
const std::string& scratch() {
  static const std::string path = "/tmp/fuzz-city-rules-" + std::to_string(::getpid()) + ".json";
  return path;
}

void put(std::string_view text) {
  if (!base::writeFile(scratch(), text)) std::abort();
}

// Loads the scratch file with load; what loads must survive encoding and loading again.
template <class Load>
void roundTrip(Load load, bool utf8) {
  auto first = load();
  if (!first || !utf8) return;
  std::string once = base::json::encode(*first);
  put(once);
  auto again = load();
  if (!again || base::json::encode(*again) != once) std::abort();
}

// The jobs loader reads two files; the scratch file serves as both.
template <class T>
void jobsRoundTrip(T city::JobFiles::*part, bool utf8) {
  roundTrip(
      [part]() -> base::Result<T> {
        auto r = city::LoadJobs(scratch(), scratch());
        if (!r) return base::fail(r.error());
        return (*r).*part;
      },
      utf8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool utf8 = base::validUTF8(text);
  put(text);
  roundTrip([] { return city::LoadPolice(scratch()); }, utf8);
  put(text);
  roundTrip([] { return city::LoadGangs(scratch()); }, utf8);
  put(text);
  jobsRoundTrip(&city::JobFiles::Jobs, utf8);
  put(text);
  jobsRoundTrip(&city::JobFiles::Tutorial, utf8);
  put(text);
  roundTrip(
      []() -> base::Result<city::Banks> {
        auto r = city::LoadBanks(scratch());
        if (!r) return base::fail(r.error());
        if (!*r) std::abort();  // the file is there
        return **r;
      },
      utf8);
  put(text);
  roundTrip(
      []() -> base::Result<city::Collector> {
        auto r = city::LoadCollector(scratch());
        if (!r) return base::fail(r.error());
        if (!*r) std::abort();  // the file is there
        const city::Collector& c = **r;
        const std::int64_t money = c.Money.empty() ? 0 : c.Money[0];
        const std::int64_t maxMint = c.Money.size() < 2 ? 0 : c.Money[1];
        const auto bags = city::bagAmounts(money, c.Bags, maxMint);
        __int128 sum = 0;
        for (std::int64_t b : bags) sum += b;
        if (bags.empty() || static_cast<std::int64_t>(bags.size()) > city::maxBags || sum != money) std::abort();
        return c;
      },
      utf8);
  ::unlink(scratch().c_str());
  return 0;
}
