// Command-line flags.
//
// Syntax: -name value, -name=value, and the same with two dashes. A boolean flag takes no
// separate value (-name, or -name=true / -name=false). Parsing stops at the first argument
// that is not a flag, or after "--". -h and -help ask for the usage.
//
// The usage opens with the program's description, when it has one, then lists the flags
// sorted by name, each with its kind, its help text and its default when that is not empty or
// zero; a secret flag never shows its default.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Flags {
 public:
  explicit Flags(std::string program) : program_(std::move(program)) {}

  // Lines shown in the usage above the flags: how to call the program and what it does.
  void describe(std::string text) { about_ = std::move(text); }

  // Each binds a flag to the caller's variable; the variable's current value is the default.
  void text(std::string name, std::string* dst, std::string help, bool secret = false);
  void integer(std::string name, std::int64_t* dst, std::string help);
  void real(std::string name, double* dst, std::string help);
  void boolean(std::string name, bool* dst, std::string help);

  enum class Outcome { Ok, Help, Bad };
  struct Parsed {
    Outcome outcome = Outcome::Ok;
    std::string error;              // for Bad: one line naming the flag
    std::vector<std::string> rest;  // arguments after the flags
  };
  Parsed parse(const std::vector<std::string>& args);

  std::string usage() const;

  // Parses argv (without argv[0]); on a help request prints the usage to standard error and
  // exits 0, on a bad command line prints the error line and the usage and exits 2.
  std::vector<std::string> parseOrExit(int argc, char** argv);

 private:
  enum class Kind { Text, Int, Real, Bool };
  struct Flag {
    std::string name;
    Kind kind;
    void* dst;
    std::string help;
    bool secret;
    std::string defaultText;
  };
  void add(std::string name, Kind kind, void* dst, std::string help, bool secret);
  Flag* find(std::string_view name);
  bool set(Flag& f, std::string_view value, std::string& error);

  std::string program_;
  std::string about_;
  std::vector<Flag> flags_;
};

}  // namespace base
