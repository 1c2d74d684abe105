#include "ledger/entry.h"

#include <charconv>
#include <unordered_set>

#include "base/format.h"

namespace ledger {

void jsonEncode(base::json::Value& v, const Entry& e) {
  v = base::json::Value::object();
  v["key"] = e.Key;
  v["reason"] = e.Reason;
  v["postings"] = e.Postings.empty() ? base::json::Value(nullptr) : base::json::toValue(e.Postings);
  if (!e.Records.empty()) v["records"] = base::json::toValue(e.Records);
}

namespace {

// The detail goes with ErrInvalid in the chain, so callers still recognise the sentinel.
// base::wrap only puts context before a cause; until the platform layer can put a detail
// after one, the text reads "<detail>: ledger: invalid entry".
base::Result<void> invalidDetail(const std::string& detail) { return base::fail(base::withDetail(ErrInvalid, detail)); }

std::string decimal(__int128 v) {
  const bool negative = v < 0;
  // Digits are taken from the negative side, where the most negative value also fits.
  if (!negative) v = -v;
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' - static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  if (negative) digits.push_back('-');
  return {digits.rbegin(), digits.rend()};
}

}  // namespace

namespace {

// Whether item i repeats the name of an earlier one. Entries are small, so a scan beats a set.
template <class T, class Name>
bool repeats(const std::vector<T>& items, std::size_t i, Name name) {
  for (std::size_t j = 0; j < i; ++j) {
    if (name(items[j]) == name(items[i])) return true;
  }
  return false;
}

// Above this many items an entry's names go through a set instead, so a hostile entry with
// thousands of postings costs linear time, not quadratic.
constexpr std::size_t scanItems = 32;

template <class T, class Name>
class Repeats {
 public:
  Repeats(const std::vector<T>& items, Name name) : items_(items), name_(name) {}
  bool operator()(std::size_t i) {
    if (items_.size() <= scanItems) return repeats(items_, i, name_);
    return !seen_.insert(name_(items_[i])).second;
  }

 private:
  const std::vector<T>& items_;
  Name name_;
  std::unordered_set<std::string_view> seen_;
};

}  // namespace

base::Result<void> validateView(const EntryView& e) {
  if (e.Key.empty() || e.Postings.size() == 1 || (e.Postings.empty() && e.Records.empty()))
    return invalidDetail("key and two postings needed");
  auto recordKey = [](const RecordView& r) { return r.Key; };
  Repeats recordSeen(e.Records, recordKey);
  for (std::size_t i = 0; i < e.Records.size(); ++i) {
    const RecordView& r = e.Records[i];
    if (r.Key.empty() || recordSeen(i) || r.Prev == r.Value || r.Value.size() > maxRecordValueBytes)
      return invalidDetail("record " + base::quote(r.Key));
  }
  auto account = [](const PostingView& p) { return p.Account; };
  Repeats postingSeen(e.Postings, account);
  // 128 bits hold the exact sum of any 2^63 amounts, so the order of the postings cannot
  // matter and no wrapped sum can pass for a balanced one.
  __int128 sum = 0;
  for (std::size_t i = 0; i < e.Postings.size(); ++i) {
    const PostingView& p = e.Postings[i];
    if (p.Amount == 0 || p.Account.empty() || postingSeen(i))
      return invalidDetail(base::format("posting {Account:%s Amount:%d}", p.Account, p.Amount));
    sum += p.Amount;
  }
  if (sum != 0) return invalidDetail("postings sum to " + decimal(sum));
  return {};
}

void viewOf(const Entry& e, EntryView& out) {
  out.Key = e.Key;
  out.Reason = e.Reason;
  out.Postings.clear();
  for (const auto& p : e.Postings) out.Postings.push_back({p.Account, p.Amount});
  out.Records.clear();
  for (const auto& r : e.Records) out.Records.push_back({r.Key, r.Prev, r.Value});
}

base::Result<void> Validate(const Entry& e) {
  EntryView v;
  viewOf(e, v);
  return validateView(v);
}

std::string EncodeEntry(const Entry& e) { return base::json::encode(e); }

base::Result<Entry> DecodeEntry(std::string_view text) {
  Entry e;
  if (decodeJournalLine(text, e)) return e;
  return base::json::decode<Entry>(text);
}

Entry Transfer(std::string key, std::string reason, std::string_view from, std::string_view to, std::int64_t amount) {
  Entry e{std::move(key), std::move(reason), {}, {}};
  e.Postings.push_back({std::string(from), -amount});
  e.Postings.push_back({std::string(to), amount});
  return e;
}

namespace {

std::string join(std::string_view prefix, std::string_view a) {
  std::string s(prefix);
  s.append(a);
  return s;
}
std::string join(std::string_view prefix, std::string_view a, std::string_view b) {
  std::string s = join(prefix, a);
  s.append(":").append(b);
  return s;
}
std::string numbered(std::string base, std::int64_t n) {
  if (n >= 2) base.append(":").append(std::to_string(n));
  return base;
}

}  // namespace

std::string Cash(std::string_view player) { return join("cash:", player); }
std::string Bank(std::string_view bank, std::string_view player) { return join("bank:", bank, player); }
std::string Stash(std::string_view player, std::int64_t n) { return numbered(join("stash:", player), n); }
std::string Coins(std::string_view player) { return join("coins:", player); }
std::string Bid(std::string_view city, std::string_view player) { return join("bid:", city, player); }
std::string Ground(std::string_view city) { return join("ground:", city); }
std::string Respect(std::string_view gang, std::string_view player) { return join("respect:", gang, player); }
std::string SysRespect(std::string_view gang) { return join("respect-sys:", gang); }
std::string Legal(std::string_view city, std::string_view player) { return join("legal:", city, player); }
std::string SysLegal(std::string_view city) { return join("legal-sys:", city); }
std::string Tour(std::string_view player) { return join("tour:", player); }

bool IsPlayer(std::string_view account) {
  // By the first letter: replay asks this of every account an entry takes money from.
  switch (account.empty() ? '\0' : account.front()) {
    case 'b': return account.starts_with("bank:") || account.starts_with("bid:");
    case 'c': return account.starts_with("cash:") || account.starts_with("coins:");
    case 's': return account.starts_with("stash:");
    default: return false;
  }
}

std::string Flat(std::string_view player, std::int64_t n) { return numbered(join("flat:", player), n); }
std::string Car(std::string_view player, std::int64_t n) { return numbered(join("car:", player), n); }
std::string Garage(std::string_view player, std::int64_t n) { return numbered(join("garage:", player), n); }
std::string Biz(std::string_view player, std::int64_t n) { return numbered(join("biz:", player), n); }
std::string House(std::string_view city, std::string_view player, std::int64_t n) {
  return numbered(join("house:", city, player), n);
}
std::string Plot(std::string_view city, std::string_view plot) { return join("plot:", city, plot); }
std::string Lot(std::string_view city, std::string_view id) { return join("lot:", city, id); }
std::string Skins(std::string_view player) { return join("skins:", player); }

std::int64_t Number(std::string_view base, std::string_view key) {
  if (key == base) return 1;
  if (!key.starts_with(base) || key.size() < base.size() + 2 || key[base.size()] != ':') return 0;
  std::string_view digits = key.substr(base.size() + 1);
  // A leading "+" is accepted as a decimal integer's sign; "-" parses too, and every
  // negative number falls to 0 below.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return n > 1 ? n : 0;
}

}  // namespace ledger
