// Structured loggers: JSON lines for the servers, key=value text records for the client.
#ifndef PELLMORA_INTERNAL_BASE_LOG_H_
#define PELLMORA_INTERNAL_BASE_LOG_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace pellmora::base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// One attribute of a log record: a snake_case key and a value.
struct Attr {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool>;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v ? v : "")) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Attr(std::string k, T v)
      : key(std::move(k)) {
    if constexpr (std::is_signed_v<T>) {
      value = static_cast<int64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
    }
  }
  // An error attribute logs its text.
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.Message()) {}
  // A duration logs Go's text form ("1.5s", "200ms").
  template <typename Rep, typename Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)),
        value(DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}

  static std::string DurationText(std::chrono::nanoseconds d);

  std::string key;
  Value value;
};

// One record as handed to a sink.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view msg;
  const std::vector<Attr>* attrs;
};

// Where records go. Write is called under the logger's lock, one record at a time.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const Record& r) = 0;
};

// A cheap-to-copy logger; copies share the sink. Thread-safe. An empty Logger discards.
class Logger {
 public:
  Logger() = default;
  Logger(std::shared_ptr<LogSink> sink, Level min);

  // JSON object per line: time, level, msg, then the attributes in call order.
  static Logger Json(FILE* out, Level min = Level::kInfo);
  // Text records: time=… level=… msg=… key=value…
  static Logger Text(FILE* out, Level min = Level::kInfo);

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;
  void Log(Level level, std::string_view msg, std::vector<Attr> attrs) const;

  // A logger whose records carry attrs first.
  Logger With(std::vector<Attr> attrs) const;
  bool Enabled(Level level) const { return shared_ && level >= min_; }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Level min_ = Level::kInfo;
  std::vector<Attr> with_;
};

// Holds back repeats of one warning from one source (a flood of them says no more than its first
// few): at most per_second lines a second for each key, and a count of the lines held back for the
// next one let through. At most max_keys keys are told apart: when the table is full, keys quiet
// for a second leave it whatever they hold, and new keys met while it is still full share one
// allowance. What those held back is counted apart from every key's own count and handed out with
// the next line let through, for a line that names none of them. Thread-safe.
class LogThrottle {
 public:
  explicit LogThrottle(int per_second = 3, size_t max_keys = 1024);

  // Whether a line for key may be written at now. When it may, *left_out (if not null) is the
  // number of lines for key held back since the last one let through (0 for a key that shares
  // the allowance), and *unnamed_left_out (if not null) the number held back from keys no longer
  // or not told apart since that count was last handed out.
  bool Allow(std::string_view key, std::chrono::steady_clock::time_point now, uint64_t* left_out,
             uint64_t* unnamed_left_out);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point window;
    int used = 0;
    uint64_t held = 0;
  };

  // Whether e may let one more line through at now, starting a new window when its last is over.
  bool Take(Entry& e, std::chrono::steady_clock::time_point now) const;

  const int per_second_;
  const size_t max_keys_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  Entry shared_;                                    // guarded by mu_; its held stays 0
  uint64_t unnamed_held_ = 0;                       // guarded by mu_
};

// Formats one record as a JSON line (with the trailing newline).
std::string FormatJsonRecord(const Record& r);
// Formats one record as a text line (with the trailing newline).
std::string FormatTextRecord(const Record& r);

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_LOG_H_
