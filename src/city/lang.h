// Translation and notices: every text a player sees, in the player's language.
//
// A session whose language is exactly "ru" reads the program's texts through the Russian
// table; every other session (and no session at all) reads place names through their English
// names. A text the chosen table lacks is shown unchanged, so a missing translation is never
// an error. f translates the format and every text argument, then formats with the house
// formatter, which never crashes on a template that does not fit its arguments.
#pragma once
#include <string>
#include <string_view>
#include <type_traits>

#include "base/format.h"
#include "base/result.h"
#include "city/rules.h"
#include "city/server.h"

namespace city {

// Reads i18n/ru.json: an object from English text to Russian text. A missing file gives an
// empty table.
base::Result<wordTable> LoadWords(const std::string& path);

namespace langDetail {
template <class T>
inline constexpr bool isText =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, bool> && !std::is_arithmetic_v<T>;
}  // namespace langDetail

template <class... A>
std::string Server::f(const session* ss, std::string_view format, const A&... args) const {
  const std::string_view tmpl = tr(ss, format);
  if constexpr (sizeof...(A) == 0) {
    return std::string(tmpl);
  } else {
    auto translated = [&](const auto& a) -> decltype(auto) {
      using T = std::decay_t<decltype(a)>;
      if constexpr (langDetail::isText<T>) {
        return tr(ss, std::string_view(a));
      } else {
        return (a);
      }
    };
    return base::format(tmpl, translated(args)...);
  }
}

template <class... A>
void Server::tell(const std::shared_ptr<session>& ss, std::string_view format, const A&... args) {
  notify(ss, f(ss.get(), format, args...));
}

template <class... A>
void Server::tellAll(std::string_view format, const A&... args) {
  // A send can drop a session that stopped acknowledging, so walk a copy.
  std::vector<std::shared_ptr<session>> to(sessions.begin(), sessions.end());
  for (const auto& ss : to)
    if (ss->welcomed && connected(ss)) notify(ss, f(ss.get(), format, args...));
}

}  // namespace city
