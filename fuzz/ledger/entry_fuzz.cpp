// Any bytes as an entry's JSON: decoding gives an error or an entry, validation never
// crashes, the journal line fast path agrees with the general decoder whenever it accepts,
// and a decoded entry encodes and decodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "ledger/entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto general = base::json::decode<ledger::Entry>(text);
  ledger::Entry fast;
  if (ledger::decodeJournalLine(text, fast) && (!general || !(fast == *general))) std::abort();
  auto e = ledger::DecodeEntry(text);
  if (e.has_value() != general.has_value()) std::abort();
  if (!e) return 0;
  (void)ledger::Validate(*e);
  std::string line = ledger::EncodeEntry(*e);
  ledger::Entry again;
  if (!ledger::decodeJournalLine(line, again) || !(again == *e)) std::abort();
  return 0;
}
