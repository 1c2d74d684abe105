/*
 * Chooses a session's text with a single table lookup and sends notices as a job message that sets
 * only the notice. When the table has no entry, both tr overloads hand back the text they were
 * given, so their result points into a table or at the caller's own argument.
 */
#include "city/lang.h"

#include <map>

#include "base/file.h"
#include "base/json.h"

namespace city {

namespace {

template <class Map>
const std::string* lookUp(const Map& m, std::string_view text) {
  auto it = m.find(std::string(text));
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

// A file that exists but cannot be read or decoded is an error, not an empty table.
base::Result<wordTable> LoadWords(const std::string& path) {
  if (base::missing(path)) return wordTable{};
  auto text = base::readFile(path);
  if (!text) return base::fail(base::wrap("read words", text.error()));
  auto decoded = base::json::decode<std::map<std::string, std::string>>(*text);
  if (!decoded) return base::fail(base::wrap("parse words", decoded.error()));
  return wordTable(decoded->begin(), decoded->end());
}

std::string_view Server::tr(const session* ss, std::string_view text) const {
  const std::string* hit = ss != nullptr && ss->lang == "ru" ? lookUp(words, text) : lookUp(places.En, text);
  return hit != nullptr ? std::string_view(*hit) : text;
}

// A miss returns the argument itself, so a result taken from a temporary string must be used
// within the same expression.
const std::string& Server::tr(const session* ss, const std::string& text) const {
  const std::string* hit = ss != nullptr && ss->lang == "ru" ? lookUp(words, text) : lookUp(places.En, text);
  return hit != nullptr ? *hit : text;
}

void Server::notify(const std::shared_ptr<session>& ss, std::string_view text) {
  kiv::city::CityReliable m;
  m.mutable_job()->set_notice(std::string(text));
  sendReliable(clock->now(), ss, m);
}

const carView* Server::carIn(const city::world& w, std::uint32_t id) const {
  const found at = w.find(id);
  if (!at.ok || at.kind != viewKind::car) return nullptr;
  return &w.cars[at.pos];
}

}  // namespace city
