// Command-line flag sets in the manner of Go's flag package.
//
// A flag is written "-name" or "--name", its value behind "=" or as the next argument ("-n=v",
// "-n v"); a bool flag takes no next argument ("-v" sets it, "-v=false" clears it). Parsing stops
// at the first argument that is not a flag ("-" alone, or a word without a leading dash) or after
// "--"; what remains is Args(). An unknown flag, a missing or bad value, or "-h"/"-help" (when not
// defined) writes the message and the usage listing to the output stream and fails.
// A FlagSet is not thread-safe; the targets must outlive Parse.
#ifndef PELLMORA_INTERNAL_BASE_FLAGS_H_
#define PELLMORA_INTERNAL_BASE_FLAGS_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace pellmora::base {

// "flag: help requested": Parse met "-h" or "-help" (or "--h", "--help") and printed the usage.
extern const Error ErrHelp;

class FlagSet {
 public:
  // name appears in the usage header "Usage of <name>:". The output defaults to std::cerr.
  explicit FlagSet(std::string name);

  // Defines a flag whose value lands in *target, which is set to def now.
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Bool(bool* target, std::string name, bool def, std::string usage);
  void Int(int64_t* target, std::string name, int64_t def, std::string usage);
  void Int(int* target, std::string name, int def, std::string usage);

  // Where messages and the usage listing go.
  void SetOutput(std::ostream* out) { out_ = out; }
  // Replaces the usage listing printed on failures (default: "Usage of <name>:" and the flags).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Parses args (without the program or command word). Fails with ErrHelp, or with an error whose
  // text is the message printed; nothing is thrown.
  Error Parse(std::span<const std::string> args);
  Error Parse(const std::vector<std::string>& args) {
    return Parse(std::span<const std::string>(args));
  }

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the named flag was given on the command line.
  bool IsSet(std::string_view name) const;
  const std::string& name() const { return name_; }
  std::ostream& output() const { return *out_; }

  // Writes every flag, sorted by name, with its usage text and (when not the zero value) its
  // default, one flag per two lines: "  -config string" / "    \tclient configuration (default
  // \"x\")".
  void PrintDefaults() const;

 private:
  enum class Kind { kString, kBool, kInt64, kInt };
  struct Flag {
    Kind kind;
    void* target;
    std::string def_text;
    std::string usage;
  };
  void Define(Kind kind, void* target, std::string name, std::string def_text, std::string usage);
  Error Fail(const std::string& message);
  void Usage();
  // Sets the flag from text; returns a reason ("parse error", "value out of range") on failure.
  std::string Set(const Flag& flag, const std::string& value);

  std::string name_;
  std::ostream* out_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
};

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_FLAGS_H_
