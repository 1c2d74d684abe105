/*
 * Turns script text into runnable steps and plays them one tick at a time. Parsing takes two
 * passes: pieces() cuts the text into steps but leaves quotes and escapes in, and split() then
 * resolves them into words, so both must follow the same quoting rules. Each step's leading words
 * select a kind, whose own parser builds the function that tick() calls. A text without steps
 * gives a script that passes on its first tick.
 */
#include "bot/script.h"

#include <cctype>

#include "base/json.h"
#include "mapdata/files.h"

namespace bot {
namespace {

struct word {
  std::string text;
  std::size_t end = 0;  // offset just past it in the step's text
};

// Quotes may open and close inside a word: a"b c"d is the single word ab cd, and a bare pair of
// quotes is an empty word. A backslash escapes only inside quotes.
base::Result<std::vector<word>> split(std::string_view s) {
  std::vector<word> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::isspace(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    word w;
    bool quoted = false;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (quoted && c == '\\' && i + 1 < s.size()) {
        w.text += s[++i];
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
        break;
      } else {
        w.text += c;
      }
    }
    if (quoted) return base::fail("open quote");
    // An offset in the source text, which differs from the word's length once quotes or escapes
    // are dropped; Script::parse() uses it to find the raw rest.
    w.end = i;
    out.push_back(std::move(w));
  }
  return out;
}

struct piece {
  int line = 0;
  std::string text;
};

// The script's steps with their lines: split at newlines and at ';' outside quotes, comments
// dropped. A quote left open at the end of a line is reported there.
base::Result<std::vector<piece>> pieces(std::string_view text) {
  std::vector<piece> out;
  piece cur{1, ""};
  int line = 1;
  bool quoted = false, comment = false;
  // Stores the current piece, trimmed, unless it is blank, and starts the next one on the current
  // line.
  auto flush = [&] {
    std::size_t b = cur.text.find_first_not_of(" \t\r"), e = cur.text.find_last_not_of(" \t\r");
    if (b != std::string::npos) out.push_back({cur.line, cur.text.substr(b, e - b + 1)});
    cur = {line, ""};
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      if (quoted) return base::fail("script line " + std::to_string(line) + ": " + cur.text + ": open quote");
      // Raised before flush(): the finished piece keeps the line it began on, and the next one
      // gets the new number.
      ++line;
      comment = false;
      flush();
      continue;
    }
    if (comment) continue;
    // The backslash is kept for split() to resolve; here it only stops an escaped quote from
    // closing the text. A backslash before a newline is not taken as an escape, so the open quote
    // is still reported on its own line.
    if (quoted && c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
      cur.text += c;
      cur.text += text[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    // Outside quotes this starts a comment even in mid-word, and a ';' after it on the same line
    // no longer separates steps.
    if (!quoted && c == '#') {
      comment = true;
      continue;
    }
    if (!quoted && c == ';') {
      flush();
      continue;
    }
    cur.text += c;
  }
  if (quoted) return base::fail("script line " + std::to_string(line) + ": " + cur.text + ": open quote");
  flush();
  return out;
}

// The kind whose name the step's words begin with; two-word names first.
const StepKind* kindOf(const std::vector<word>& w, std::size_t& used) {
  for (const StepKind& k : stepKinds()) {
    const auto blank = k.name.find(' ');
    if (blank == std::string_view::npos) continue;
    if (w.size() >= 2 && w[0].text == k.name.substr(0, blank) && w[1].text == k.name.substr(blank + 1)) {
      used = 2;
      return &k;
    }
  }
  // Runs only when no two-word name matched, so a short name cannot hide a longer one that begins
  // with the same word.
  for (const StepKind& k : stepKinds()) {
    if (!w.empty() && w[0].text == k.name) {
      used = 1;
      return &k;
    }
  }
  return nullptr;
}

}  // namespace

base::Result<std::vector<std::string>> words(std::string_view text) {
  auto w = split(text);
  if (!w) return base::fail(w.error());
  std::vector<std::string> out;
  for (auto& x : *w) out.push_back(std::move(x.text));
  return out;
}

base::Result<MapPoints> loadMapPoints(const std::string& dir) {
  mapdata::placesFile f;
  const std::string path = dir + "/places.json";
  if (auto r = base::json::loadFile(path, path, f); !r) return base::fail(r.error());
  MapPoints m;
  for (const mapdata::stopRec& s : f.Stops) m.stops.push_back({s.X, s.Y, s.BX, s.BY, s.DX, s.DY});
  for (const mapdata::stationRec& s : f.Metro) m.stations.emplace_back(s.X, s.Y);
  return m;
}

// Stops at the first bad step, and the error carries its line and text. The map pointer is handed
// to each step's parser as given, null included.
base::Result<Script> Script::parse(std::string_view text, const MapPoints* map) {
  auto ps = pieces(text);
  if (!ps) return base::fail(ps.error());
  Script s;
  for (piece& p : *ps) {
    auto fail = [&](const std::string& why) {
      return base::fail("script line " + std::to_string(p.line) + ": " + p.text + ": " + why);
    };
    auto w = split(p.text);
    if (!w) return fail(w.error().text());
    std::size_t used = 0;
    const StepKind* kind = kindOf(*w, used);
    if (kind == nullptr) return fail("unknown step \"" + (*w)[0].text + "\"");
    Args a;
    a.map = map;
    for (std::size_t i = used; i < w->size(); ++i) a.words.push_back((*w)[i].text);
    // The rest of the step as written: after a one-word name, "a b" c stays quoted in raw, while
    // words holds a b and c.
    const std::size_t rest = p.text.find_first_not_of(" \t", (*w)[used - 1].end);
    a.raw = rest == std::string::npos ? "" : p.text.substr(rest);
    auto run = kind->parse(a);
    if (!run) return fail(run.error().text() + " (want " + std::string(kind->usage) + ")");
    s.steps_.push_back({p.line, p.text, std::move(*run)});
  }
  return s;
}

// Runs the current step once, with the time since that step's own first tick: started at 2.0, it
// sees 0.5 at 2.5. At most one step finishes per call, so the next one starts on the following
// tick. A failure leaves the position on the failed step.
Status Script::tick(double now, Tick& t) {
  if (at_ >= steps_.size()) return Status::passed;
  t.first = !started_;
  if (!started_) {
    started_ = true;
    startedAt_ = now;
  }
  t.elapsed = now - startedAt_;
  const Status st = steps_[at_].run(t);
  if (st == Status::failed) return st;
  if (st == Status::passed) {
    ++at_;
    started_ = false;
    // Reports the pass in the same tick as the last step, without waiting for another call.
    if (at_ >= steps_.size()) return Status::passed;
  }
  return Status::running;
}

}  // namespace bot
