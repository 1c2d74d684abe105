// Ledger entries: the one shape in which money moves and possessions change.
//
// An Entry is applied whole or not at all, and at most once per key. Validate holds every
// rule that needs no stored state; each store runs it before anything else, so an invalid
// entry never changes anything. The name builders are the only place account and record
// names are spelled; every paying feature goes through them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace ledger {

// Compared by identity through any wrapping.
inline const base::Error ErrRefused{"ledger: entry not allowed for a city server"};
inline const base::Error ErrInsufficient{"ledger: not enough money"};
inline const base::Error ErrInvalid{"ledger: invalid entry"};
inline const base::Error ErrConflict{"ledger: record changed meanwhile"};

struct Posting {
  std::string Account;
  std::int64_t Amount = 0;  // added to the balance; negative takes out
  bool operator==(const Posting&) const = default;
};

struct Record {
  std::string Key;
  std::string Prev;   // value the caller last saw; empty when absent
  std::string Value;  // new value; empty deletes the record
  bool operator==(const Record&) const = default;
};

struct Entry {
  std::string Key;     // idempotency key
  std::string Reason;  // names the operation in the journal and in error logs
  std::vector<Posting> Postings;
  std::vector<Record> Records;
  bool operator==(const Entry&) const = default;
};

constexpr auto jsonFields(base::json::Tag<Posting>) {
  using base::json::field;
  return std::tuple{field("account", &Posting::Account), field("amount", &Posting::Amount)};
}
constexpr auto jsonFields(base::json::Tag<Record>) {
  using base::json::field;
  return std::tuple{field("key", &Record::Key), field("prev", &Record::Prev), field("value", &Record::Value)};
}
constexpr auto jsonFields(base::json::Tag<Entry>) {
  using base::json::field;
  return std::tuple{field("key", &Entry::Key), field("reason", &Entry::Reason), field("postings", &Entry::Postings),
                    field("records", &Entry::Records, true)};
}
// "postings" is always written, null when there are none; "records" only when there are some.
void jsonEncode(base::json::Value& v, const Entry& e);

// Largest record value, in bytes.
inline constexpr std::size_t maxRecordValueBytes = 8192;

// Nothing, or an error wrapping ErrInvalid that names the first broken rule.
base::Result<void> Validate(const Entry& e);

// The entry's JSON object (no line end), as the journal and the meta service take it.
std::string EncodeEntry(const Entry& e);
base::Result<Entry> DecodeEntry(std::string_view text);

// The fast path of DecodeEntry for text in exactly the form EncodeEntry writes (no spaces,
// keys in order and in lower case): true with out set to what the general decoder would give,
// false for any other text, which the general decoder then judges. out may hold an earlier
// entry (its storage is reused); after false it holds nothing meaningful.
bool decodeJournalLine(std::string_view text, Entry& out);

// An entry whose texts are views of bytes held elsewhere (a journal line being replayed, or an
// Entry): the stores check and apply entries in this form, so replay copies no text that it
// does not keep.
struct PostingView {
  std::string_view Account;
  std::int64_t Amount = 0;
};
struct RecordView {
  std::string_view Key, Prev, Value;
};
struct EntryView {
  std::string_view Key, Reason;
  std::vector<PostingView> Postings;
  std::vector<RecordView> Records;
};
// out views e's texts (its lists' storage is reused).
void viewOf(const Entry& e, EntryView& out);
// decodeJournalLine with out viewing text, or arena for the texts that hold escapes (arena's
// content is scratch, reused line after line).
bool decodeJournalView(std::string_view text, EntryView& out, std::string& arena);
// The same with an arena the caller provides: room for text's length and 16 bytes more, of
// which the texts take at most text's length from the front.
bool decodeJournalView(std::string_view text, EntryView& out, char* arena);
// Validate for a view.
base::Result<void> validateView(const EntryView& e);

// Posting {from, -amount} then {to, +amount}, no records.
Entry Transfer(std::string key, std::string reason, std::string_view from, std::string_view to, std::int64_t amount);

// Accounts. Player accounts (IsPlayer) never end below 0; the others may.
std::string Cash(std::string_view player);
std::string Bank(std::string_view bank, std::string_view player);
std::string Stash(std::string_view player, std::int64_t n);
std::string Coins(std::string_view player);
std::string Bid(std::string_view city, std::string_view player);
std::string Ground(std::string_view city);
std::string Respect(std::string_view gang, std::string_view player);
std::string SysRespect(std::string_view gang);
std::string Legal(std::string_view city, std::string_view player);
std::string SysLegal(std::string_view city);
std::string Tour(std::string_view player);
inline constexpr std::string_view TourSys = "tour-sys";
inline constexpr std::string_view CoinsSys = "coins-sys";
bool IsPlayer(std::string_view account);

// Records. The numbered kinds name slot 1 without a suffix and slot n >= 2 as base:n.
std::string Flat(std::string_view player, std::int64_t n);
std::string Car(std::string_view player, std::int64_t n);
std::string Garage(std::string_view player, std::int64_t n);
std::string Biz(std::string_view player, std::int64_t n);
std::string House(std::string_view city, std::string_view player, std::int64_t n);
std::string Plot(std::string_view city, std::string_view plot);
std::string Lot(std::string_view city, std::string_view id);
std::string Skins(std::string_view player);

// The slot a record name holds under base: 1 for base itself, n for base:n with n > 1,
// 0 for anything else (callers skip those).
std::int64_t Number(std::string_view base, std::string_view key);

}  // namespace ledger
