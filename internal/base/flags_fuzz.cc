// Feeds arbitrary argument lists (NUL-separated) to a flag set with every kind of flag.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellmora::base;
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back().push_back(char(data[i]));
  }
  std::ostringstream sink;
  FlagSet fs("fuzz");
  fs.SetOutput(&sink);
  std::string s;
  bool b = false;
  int n = 0;
  int64_t big = 0;
  fs.String(&s, "config", "x.json", "configuration");
  fs.Bool(&b, "v", false, "verbose");
  fs.Int(&n, "n", 0, "count");
  fs.Int(&big, "big", 0, "large count");
  Error err = fs.Parse(args);
  // What is left over is always a tail of the input.
  if (!err && fs.Args().size() > args.size()) __builtin_trap();
  return 0;
}
