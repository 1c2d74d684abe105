/*
 * Binds named flags to the caller's variables through untyped pointers, with a kind beside each
 * pointer telling which type to cast it back to. Flags are registered first; parse then looks up
 * each name, and set converts the text and writes straight into the variable, so the variables
 * must outlive parsing. parseOrExit joins parse and usage for a main function and ends the process
 * on a help request or a bad line.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/format.h"

namespace base {

// The default is captured as text at registration, so usage still shows the starting value after
// parse has overwritten the variable. Zero and false leave defaultText empty, which usage takes as
// nothing to show.
void Flags::add(std::string name, Kind kind, void* dst, std::string help, bool secret) {
  Flag f{std::move(name), kind, dst, std::move(help), secret, {}};
  switch (kind) {
    case Kind::Text: f.defaultText = *static_cast<std::string*>(dst); break;
    case Kind::Int: {
      auto v = *static_cast<std::int64_t*>(dst);
      if (v != 0) f.defaultText = std::to_string(v);
      break;
    }
    case Kind::Real: {
      auto v = *static_cast<double*>(dst);
      if (v != 0) f.defaultText = formatFloat(v);
      break;
    }
    case Kind::Bool:
      if (*static_cast<bool*>(dst)) f.defaultText = "true";
      break;
  }
  flags_.push_back(std::move(f));
}

// The typed wrappers keep kind and pointer type in step; add sees only a void pointer and cannot
// check it.
void Flags::text(std::string name, std::string* dst, std::string help, bool secret) {
  add(std::move(name), Kind::Text, dst, std::move(help), secret);
}
void Flags::integer(std::string name, std::int64_t* dst, std::string help) {
  add(std::move(name), Kind::Int, dst, std::move(help), false);
}
void Flags::real(std::string name, double* dst, std::string help) {
  add(std::move(name), Kind::Real, dst, std::move(help), false);
}
void Flags::boolean(std::string name, bool* dst, std::string help) {
  add(std::move(name), Kind::Bool, dst, std::move(help), false);
}

// The result points into flags_, so a later add may invalidate it. With duplicate names the first
// one registered wins.
Flags::Flag* Flags::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The variable is written only once the text has converted, so a bad value leaves it as it was.
bool Flags::set(Flag& f, std::string_view value, std::string& error) {
  auto bad = [&] {
    // The value itself is not echoed for a secret.
    error = f.secret ? "invalid value for flag -" + f.name
                     : "invalid value " + quote(value) + " for flag -" + f.name + ": parse error";
    return false;
  };
  switch (f.kind) {
    case Kind::Text: *static_cast<std::string*>(f.dst) = std::string(value); return true;
    case Kind::Int: {
      std::int64_t v = 0;
      std::string_view s = value;
      // from_chars does not accept a leading '+', so "+5" is cut to "5" first.
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // The end pointer must reach the end of the text, or "12x" would pass as 12; an out-of-range
      // number shows up in ec.
      if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return bad();
      *static_cast<std::int64_t*>(f.dst) = v;
      return true;
    }
    case Kind::Real: {
      double v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (value.empty() || ec != std::errc() || p != value.data() + value.size()) return bad();
      *static_cast<double*>(f.dst) = v;
      return true;
    }
    case Kind::Bool: {
      static constexpr std::string_view yes[] = {"1", "t", "T", "true", "TRUE", "True"};
      static constexpr std::string_view no[] = {"0", "f", "F", "false", "FALSE", "False"};
      if (std::find(std::begin(yes), std::end(yes), value) != std::end(yes))
        *static_cast<bool*>(f.dst) = true;
      else if (std::find(std::begin(no), std::end(no), value) != std::end(no))
        *static_cast<bool*>(f.dst) = false;
      else
        return bad();
      return true;
    }
  }
  return false;
}

// Values are stored as they are met, so flags before a bad one or a help request have already
// changed their variables. rest is filled only when the outcome is Ok.
Flags::Parsed Flags::parse(const std::vector<std::string>& args) {
  Parsed out;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" counts as an ordinary argument: it ends the flags and stays in rest.
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      ++i;
      break;
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      out.outcome = Outcome::Bad;
      out.error = "bad flag syntax: " + std::string(a);
      return out;
    }
    std::size_t eq = body.find('=');
    // Without '=' eq is npos, and substr then takes the whole body.
    std::string_view name = body.substr(0, eq);
    Flag* f = find(name);
    if (f == nullptr) {
      // Tested only after the lookup fails, so a program can register its own h or help flag.
      if (name == "h" || name == "help") {
        out.outcome = Outcome::Help;
        return out;
      }
      out.outcome = Outcome::Bad;
      out.error = "flag provided but not defined: -" + std::string(name);
      return out;
    }
    std::string_view value;
    // Only the first '=' splits, so "-a=b=c" passes "b=c". "-a=" passes an empty value, which only
    // a text flag accepts.
    if (eq != std::string_view::npos) {
      value = body.substr(eq + 1);
    } else if (f->kind == Kind::Bool) {
      value = "true";
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, so "-n -5" passes "-5".
      value = args[++i];
    } else {
      out.outcome = Outcome::Bad;
      out.error = "flag needs an argument: -" + std::string(name);
      return out;
    }
    if (!set(*f, value, out.error)) {
      out.outcome = Outcome::Bad;
      return out;
    }
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string Flags::usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n" + about_;
  if (!about_.empty() && about_.back() != '\n') out += '\n';
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    switch (f->kind) {
      case Kind::Text: out += " string"; break;
      case Kind::Int: out += " int"; break;
      case Kind::Real: out += " float"; break;
      case Kind::Bool: break;
    }
    out += "\n    \t" + f->help;
    if (!f->secret && !f->defaultText.empty()) {
      out += " (default " + (f->kind == Kind::Text ? quote(f->defaultText) : f->defaultText) + ")";
    }
    out += "\n";
  }
  return out;
}

std::vector<std::string> Flags::parseOrExit(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Parsed p = parse(args);
  switch (p.outcome) {
    case Outcome::Ok: return p.rest;
    case Outcome::Help: std::fputs(usage().c_str(), stderr); std::exit(0);
    case Outcome::Bad: std::fputs((p.error + "\n" + usage()).c_str(), stderr); std::exit(2);
  }
  return p.rest;
}

}  // namespace base
