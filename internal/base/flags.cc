/*
 * Binds flag names to caller-owned variables, then fills those variables from command-line text.
 * The defining methods write each default into its target at once and file a type-erased pointer
 * with a kind tag, which Set later uses to pick the parser and the cast. Parse walks the arguments
 * left to right and stops at the first non-flag. A bad argument ends it through Fail, while
 * targets already set by earlier arguments keep their new values. Flags must therefore be defined
 * before Parse, and IsSet and Args are meaningful after it.
 */
#include "internal/base/flags.h"

#include <cerrno>
#include <climits>
#include <iostream>
#include <ostream>

namespace pellmora::base {

// The extern declaration in the header gives this const object external linkage; without it, a
// namespace-scope const would be private to this source file.
const Error ErrHelp = NewError("flag: help requested");

namespace {

// Go's strconv.ParseBool.
bool ParseBool(std::string_view s, bool* out) {
  // Spellings match exactly, so "tRUE" or "yes" is a parse error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

// Integer text with an optional sign and a base prefix (0x, 0o, 0b, or a leading 0 for octal).
// Returns "" on success, else the reason.
std::string ParseInt(std::string_view s, int64_t lo, int64_t hi, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds an upper-case letter to lower case, so "0X1F" is read like "0x1F",
    // while digits stay unchanged. A lone "0" is too short to get here and parses in base 10;
    // "010" gives 8, and "08" fails on its second digit.
    const char p = char(s[1] | 0x20);
    if (p == 'x')
      base = 16, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  // Catches "", "-" and a bare prefix such as "0x".
  if (s.empty()) return "parse error";
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return "parse error";
    if (d >= base) return "parse error";
    // Tests before multiplying, since unsigned arithmetic would wrap silently. Scanning goes on
    // after an overflow so that a later bad character still yields "parse error" rather than a
    // range error.
    if (v > (UINT64_MAX - uint64_t(d)) / uint64_t(base))
      overflow = true;
    else
      v = v * uint64_t(base) + uint64_t(d);
  }
  // Magnitude limits of the target range.
  const uint64_t max_pos = uint64_t(hi);
  // Negating INT64_MIN directly would overflow, so one is added first and restored in unsigned
  // arithmetic: for lo = -2147483648 this gives 2147483647 + 1 = 2147483648.
  const uint64_t max_neg = uint64_t(-(lo + 1)) + 1;
  if (overflow || (!neg && v > max_pos) || (neg && v > max_neg)) return "value out of range";
  *out = neg ? int64_t(0 - v) : int64_t(v);
  return "";
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

// The kind must match the real type behind target, because Set casts the pointer on its word
// alone. Defining a name again replaces the earlier entry.
void FlagSet::Define(Kind kind, void* target, std::string name, std::string def_text,
                     std::string usage) {
  flags_[std::move(name)] = Flag{kind, target, std::move(def_text), std::move(usage)};
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  Define(Kind::kString, target, std::move(name), std::move(def), std::move(usage));
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  Define(Kind::kBool, target, std::move(name), def ? "true" : "false", std::move(usage));
}

void FlagSet::Int(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  Define(Kind::kInt64, target, std::move(name), std::to_string(def), std::move(usage));
}

void FlagSet::Int(int* target, std::string name, int def, std::string usage) {
  *target = def;
  Define(Kind::kInt, target, std::move(name), std::to_string(def), std::move(usage));
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

// An empty result means success. The target is written only after the text has parsed, so a bad
// value leaves it as it was.
std::string FlagSet::Set(const Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = value;
      return "";
    case Kind::kBool: {
      bool b;
      if (!ParseBool(value, &b)) return "parse error";
      *static_cast<bool*>(flag.target) = b;
      return "";
    }
    case Kind::kInt64:
    case Kind::kInt: {
      const bool narrow = flag.kind == Kind::kInt;
      int64_t v;
      std::string why =
          ParseInt(value, narrow ? INT_MIN : INT64_MIN, narrow ? INT_MAX : INT64_MAX, &v);
      if (!why.empty()) return why;
      if (narrow)
        *static_cast<int*>(flag.target) = int(v);
      else
        *static_cast<int64_t*>(flag.target) = v;
      return "";
    }
  }
  return "parse error";
}

void FlagSet::Usage() {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty())
    *out_ << "Usage:\n";
  else
    *out_ << "Usage of " << name_ << ":\n";
  PrintDefaults();
}

Error FlagSet::Fail(const std::string& message) {
  *out_ << message << "\n";
  Usage();
  return NewError(message);
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : flags_) {
    // A word in backquotes in the usage text names the value; else the type does.
    std::string usage = flag.usage;
    std::string value_name;
    const size_t open = usage.find('`');
    // A missing opening backquote passes npos on, so the single test below covers both a missing
    // and an unpaired quote. "read `file` now" yields the value name "file" and the text "read
    // file now".
    const size_t close = open == std::string::npos ? open : usage.find('`', open + 1);
    if (close != std::string::npos) {
      value_name = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
    } else if (flag.kind == Kind::kString) {
      value_name = "string";
    } else if (flag.kind != Kind::kBool) {
      value_name = "int";
    }
    std::string line = "  -" + name;
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter flag without a value name keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n')
        line += "\n    \t";
      else
        line += c;
    }
    // Plain text comparison works because Bool and Int build def_text themselves, as "false" or
    // std::to_string output.
    const bool zero = flag.kind == Kind::kString ? flag.def_text.empty()
                      : flag.kind == Kind::kBool ? flag.def_text == "false"
                                                 : flag.def_text == "0";
    if (!zero) {
      if (flag.kind == Kind::kString)
        line += " (default " + Quote(flag.def_text) + ")";
      else
        line += " (default " + flag.def_text + ")";
    }
    *out_ << line << "\n";
  }
}

Error FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + s);
    }
    // Steps past the flag now, so that args[i] below is its possible value.
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first "=": "-n=a=b" gives the value "a=b", and "-n=" gives an explicit empty
    // value that does not consume the next argument.
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup fails, so a program's own "h" or "help" flag wins.
      if (name == "help" || name == "h") {
        Usage();
        return ErrHelp;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    const Flag& flag = it->second;
    if (flag.kind == Kind::kBool) {
      // The next argument is never consulted here: "-v false" sets v to true and leaves "false" as
      // the first remaining argument.
      if (!has_value) value = "true";
      if (std::string why = Set(flag, value); !why.empty()) {
        return Fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + why);
      }
    } else {
      // The next argument is taken whatever it looks like, so "-n -5" sets -5 and even "--" can
      // become a string value.
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return Fail("flag needs an argument: -" + name);
      if (std::string why = Set(flag, value); !why.empty()) {
        return Fail("invalid value " + Quote(value) + " for flag -" + name + ": " + why);
      }
    }
    actual_[name] = true;
  }
  args_.assign(args.begin() + std::ptrdiff_t(i), args.end());
  return {};
}

}  // namespace pellmora::base
