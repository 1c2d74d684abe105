#include "ledgertool/ledgertool.h"

#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "ledger/entry.h"
#include "ledger/file.h"
#include "ledger/memory.h"

namespace ledgertool {

namespace {

const ledger::Context bg;

// Log lines of the journal store (a torn last line moved aside) go to the tool's messages.
class StreamSink : public base::LogSink {
 public:
  explicit StreamSink(std::ostream& os) : os_(os) {}
  void write(std::string_view line) override { os_ << line << std::flush; }

 private:
  std::ostream& os_;
};

struct Options {
  std::string ledger, key, reason, record, prev, value;
};

struct Command {
  std::string_view name;
  int (*run)(const Options&, const std::vector<std::string>& operands, std::ostream& out, std::ostream& err);
  // Operands: at least min, and an even number when pairs.
  std::size_t min;
  bool pairs;
  std::string_view operands;  // what they are, for the usage error
};

std::optional<std::int64_t> parseAmount(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A journal replayed into memory for reading, with everything wrong about its lines.
struct Replay {
  ledger::Memory store;
  std::int64_t entries = 0;
  std::vector<std::string> faults;  // one per bad line, as the server's start would name it
  std::string torn;                 // the note on a torn last line, if there is one
};

// Replays every line of the journal at path (which must exist) and collects its faults; fails
// only when the file cannot be read.
base::Result<void> replay(const std::string& path, Replay& r) {
  auto data = base::readFile(path);
  if (!data) return base::fail(base::wrap("read ledger file", data.error()));
  const std::string where = "ledger file " + path;
  std::map<std::string, std::int64_t, std::less<>> firstLine;  // applied key → its line
  std::string_view rest = *data;
  for (std::int64_t number = 1; !rest.empty(); ++number) {
    const std::size_t nl = rest.find('\n');
    const bool terminated = nl != std::string_view::npos;
    std::string_view text = rest.substr(0, nl);
    rest.remove_prefix(terminated ? nl + 1 : rest.size());
    auto fault = [&](const std::string& why) {
      r.faults.push_back(base::format("%s line %d: %s", where, number, why));
    };
    if (text.size() >= ledger::maxLineBytes) {
      fault(base::format("line longer than %d bytes", ledger::maxLineBytes - 1));
      continue;
    }
    if (text.ends_with('\r')) text.remove_suffix(1);
    auto e = ledger::DecodeEntry(text);
    if (!e && !terminated) {
      r.torn = base::format(
          "%s line %d: torn last line of %d bytes (no line end, not an entry): the next start "
          "moves it aside",
          where, number, text.size());
      break;
    }
    if (!e) {
      fault(e.error().text());
      continue;
    }
    if (auto v = ledger::Validate(*e); !v) {
      fault(v.error().text());
      continue;
    }
    if (auto seen = firstLine.find(e->Key); seen != firstLine.end()) {
      fault(base::format("key %q already applied on line %d", e->Key, seen->second));
      continue;
    }
    if (auto a = r.store.Apply(bg, *e); !a) {
      fault(a.error().text());
      continue;
    }
    firstLine.emplace(e->Key, number);
    ++r.entries;
  }
  return {};
}

// Replays the journal into r and reports what is wrong with it: exitOK when nothing is.
int readJournal(const Options& o, Replay& r, std::ostream& err) {
  if (auto ok = replay(o.ledger, r); !ok) {
    err << "ledgertool: " << ok.error().text() << "\n";
    return exitFailed;
  }
  for (const auto& f : r.faults) err << "ledgertool: " << f << "\n";
  if (!r.torn.empty()) err << "ledgertool: note: " << r.torn << "\n";
  if (r.faults.empty()) return exitOK;
  err << base::format("ledgertool: %s: faulty lines: %d\n", o.ledger, r.faults.size());
  return exitFailed;
}

int check(const Options& o, const std::vector<std::string>&, std::ostream& out, std::ostream& err) {
  Replay r;
  if (int status = readJournal(o, r, err); status != exitOK) return status;
  const auto state = r.store.state();
  out << base::format("%s: %d entries, every line balanced, no key twice, %d accounts\n", o.ledger, r.entries,
                      state.balances.size());
  for (const auto& [account, amount] : state.balances) out << account << " " << amount << "\n";
  return exitOK;
}

int balance(const Options& o, const std::vector<std::string>& accounts, std::ostream& out, std::ostream& err) {
  Replay r;
  if (int status = readJournal(o, r, err); status != exitOK) return status;
  for (const auto& a : accounts) out << r.store.Balance(bg, a).value_or(0) << "\n";
  return exitOK;
}

int record(const Options& o, const std::vector<std::string>& names, std::ostream& out, std::ostream& err) {
  Replay r;
  if (int status = readJournal(o, r, err); status != exitOK) return status;
  for (const auto& n : names) out << r.store.Record(bg, n).value_or("") << "\n";
  return exitOK;
}

int apply(const Options& o, const std::vector<std::string>& pairs, std::ostream& out, std::ostream& err) {
  ledger::Entry e{.Key = o.key, .Reason = o.reason, .Postings = {}, .Records = {}};
  // run has parsed every amount once already.
  for (std::size_t i = 0; i < pairs.size(); i += 2) e.Postings.push_back({pairs[i], *parseAmount(pairs[i + 1])});
  if (!o.record.empty()) e.Records.push_back({o.record, o.prev, o.value});
  // The rules that need no journal first, so such an entry never opens it.
  if (auto v = ledger::Validate(e); !v) {
    err << "ledgertool: refused: " << v.error().text() << "\n";
    return exitFailed;
  }

  std::error_code ec;
  const bool existed = std::filesystem::exists(o.ledger, ec) || ec;
  auto opened = ledger::OpenFile(o.ledger, ledger::FileOptions{.log = base::Logger(std::make_shared<StreamSink>(err))});
  if (!opened) {
    err << "ledgertool: " << opened.error().text() << "\n";
    return exitFailed;
  }
  ledger::File& f = **opened;
  // The store takes an applied key as a no-op; the tool's caller wants to know.
  if (*f.Has(bg, e.Key)) {
    err << "ledgertool: entry " << base::quote(e.Key) << " already applied; nothing changed\n";
    return exitAlreadyApplied;
  }
  auto applied = f.Apply(bg, e);
  auto closed = f.Close();
  if (!applied) {
    // A journal this run made and left empty is taken back, so a refusal leaves no trace.
    if (!existed && std::filesystem::file_size(o.ledger, ec) == 0 && !ec) std::filesystem::remove(o.ledger, ec);
    err << "ledgertool: refused: " << applied.error().text() << "\n";
    return exitFailed;
  }
  out << "applied " << e.Key << "\n";
  for (const auto& p : e.Postings) out << p.Account << " " << applied->at(p.Account) << "\n";
  if (!closed) {
    // The line is on disk (flushed before the entry took effect); only the close failed.
    err << "ledgertool: " << closed.error().text() << "\n";
    return exitFailed;
  }
  return exitOK;
}

const Command commands[] = {
    {"apply", apply, 0, true, "ACCOUNT AMOUNT pairs"},
    {"check", check, 0, false, ""},
    {"balance", balance, 1, false, "one ACCOUNT or more"},
    {"record", record, 1, false, "one record NAME or more"},
};

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options o;
  base::Flags flags("ledgertool");
  flags.describe(
      "  ledgertool -ledger FILE -key KEY -reason TEXT apply [ACCOUNT AMOUNT]... [-record NAME -prev OLD -value NEW]\n"
      "  ledgertool -ledger FILE check | balance ACCOUNT... | record NAME...\n"
      "apply adds one entry to the money journal of a stopped server, through the ledger's own checks;\n"
      "exit 3 when its key was applied before (nothing changes). check, balance and record only read:\n"
      "check wants every line to apply and no key twice, and lists every balance.\n");
  flags.text("ledger", &o.ledger, "the server's money journal (its -ledger file)");
  flags.text("key", &o.key, "apply: the entry's key, applied at most once");
  flags.text("reason", &o.reason, "apply: the entry's reason, written to the journal");
  flags.text("record", &o.record, "apply: the name of a record to change");
  flags.text("prev", &o.prev, "apply: the record's value now (empty: absent)");
  flags.text("value", &o.value, "apply: the record's new value (empty: delete it)");

  auto bad = [&](const std::string& why) {
    err << why << "\n" << flags.usage();
    return exitUsage;
  };
  // Flags before the command, then flags after it, then its operands.
  std::string name;
  std::vector<std::string> rest = args;
  for (int round = 0; round < 2; ++round) {
    auto p = flags.parse(rest);
    if (p.outcome == base::Flags::Outcome::Help) {
      err << flags.usage();
      return exitOK;
    }
    if (p.outcome == base::Flags::Outcome::Bad) return bad(p.error);
    rest = std::move(p.rest);
    if (round == 0) {
      if (rest.empty()) return bad("no command: apply, check, balance or record");
      name = rest.front();
      rest.erase(rest.begin());
    }
  }
  const Command* c = nullptr;
  for (const auto& k : commands) {
    if (k.name == name) c = &k;
  }
  if (c == nullptr) return bad("unknown command " + base::quote(name) + ": apply, check, balance or record");
  if (o.ledger.empty()) return bad("-ledger is required");
  if (c->name == "apply" && o.key.empty()) return bad("apply: -key is required");
  if (o.record.empty() && (!o.prev.empty() || !o.value.empty())) return bad("-prev and -value need -record");
  if (rest.size() < c->min || (c->pairs && rest.size() % 2 != 0))
    return bad(name + " wants " + std::string(c->operands));
  for (std::size_t i = 0; c->pairs && i < rest.size(); i += 2) {
    if (!parseAmount(rest[i + 1]))
      return bad("amount " + base::quote(rest[i + 1]) + " of account " + base::quote(rest[i]) +
                 " is not a whole number");
  }
  if (c->operands.empty() && !rest.empty()) return bad(name + " takes no operands: " + base::quote(rest.front()));
  return c->run(o, rest, out, err);
}

}  // namespace ledgertool
