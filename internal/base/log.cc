/*
 * Turns log calls into JSON or text lines, and separately limits how often one key may log. A
 * Logger drops records below its level, puts its carried attributes before the call's own, stamps
 * the time and calls the sink under a mutex that its copies share. The file sink then picks one of
 * two formatters, which agree on time, level and number text but differ in quoting. LogThrottle
 * never touches a Logger: it answers yes or no with counts, and writing the line is left to the
 * caller.
 */
#include "internal/base/log.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cmath>
#include <ctime>
#include <mutex>
#include <utility>

namespace pellmora::base {

// Held by pointer so that copies of a Logger use one mutex. Two Loggers constructed separately on
// the same sink get a mutex each, so their writes are not serialized with each other.
struct Logger::Shared {
  std::mutex mu;
  std::shared_ptr<LogSink> sink;
};

namespace {

// Does not own the FILE*: it is never closed here and must stay open as long as any Logger copy
// can write.
class FileSink final : public LogSink {
 public:
  FileSink(FILE* out, bool json) : out_(out), json_(json) {}
  void Write(const Record& r) override {
    std::string line = json_ ? FormatJsonRecord(r) : FormatTextRecord(r);
    // The whole line is built first and written in one call, then flushed so that it does not wait
    // in the stdio buffer.
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  FILE* out_;
  bool json_;
};

// RFC 3339 in UTC with milliseconds: 2026-12-16T13:27:10.123Z.
std::string TimeText(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];  // room for any int the fields may hold, so nothing is cut
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

std::string JsonString(std::string_view s) {
  return boost::json::serialize(boost::json::string(s));
}

std::string NumberText(double d) {
  // JSON has no token for NaN or infinity, so these become strings. ValueText uses this function
  // too, so text records show the quotes as well.
  if (std::isnan(d) || std::isinf(d)) return "\"" + std::to_string(d) + "\"";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // Shortest form that reads back the same.
  for (int prec = 1; prec <= 17; ++prec) {
    // Tries one significant digit, then two, and so on until the text parses back to d. 0.1 stops
    // at one digit; 1500 stops at two and is written 1.5e+03.
    char b[40];
    std::snprintf(b, sizeof b, "%.*g", prec, d);
    if (std::strtod(b, nullptr) == d) return b;
  }
  return buf;
}

std::string ValueJson(const Attr::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return JsonString(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          // Needs its own branch: std::to_string would write a bool as 1 or 0.
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return NumberText(x);
        } else {
          return std::to_string(x);
        }
      },
      v);
}

bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    // Bytes from 0x80 up pass, so UTF-8 text is not quoted on their account.
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

std::string ValueText(const Attr::Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return NeedsQuote(*s) ? Quote(*s) : *s;
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* d = std::get_if<double>(&v)) return NumberText(*d);
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return std::to_string(std::get<uint64_t>(v));
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached for a Level value outside the four named ones.
  return "INFO";
}

std::string Attr::DurationText(std::chrono::nanoseconds d) {
  // Go's time.Duration.String for the common ranges.
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64_t would overflow, so one is added before the negation and given
  // back after it as unsigned.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  char buf[64];
  // Each range picks the largest unit that leaves a whole part of at least 1, with enough decimals
  // for every nanosecond: 1500000 ns gives 1.500000, trimmed to 1.5ms.
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) {
    std::snprintf(buf, sizeof buf, "%.3f", u / 1e3);
    return sign + trim(buf) + "µs";
  }
  if (u < 1000000000) {
    std::snprintf(buf, sizeof buf, "%.6f", u / 1e6);
    return sign + trim(buf) + "ms";
  }
  uint64_t total_secs = u / 1000000000;
  uint64_t frac = u % 1000000000;
  uint64_t h = total_secs / 3600, m = (total_secs / 60) % 60, s = total_secs % 60;
  std::snprintf(buf, sizeof buf, "%llu.%09llu", static_cast<unsigned long long>(s),
                static_cast<unsigned long long>(frac));
  std::string secs = trim(buf) + "s";
  // Minutes are written even when zero once there are hours, so 7201 s reads 2h0m1s.
  if (h) return sign + std::to_string(h) + "h" + std::to_string(m) + "m" + secs;
  if (m) return sign + std::to_string(m) + "m" + secs;
  return sign + secs;
}

std::string FormatJsonRecord(const Record& r) {
  std::string out = "{\"time\":\"" + TimeText(r.time) + "\",\"level\":\"";
  out += LevelName(r.level);
  out += "\",\"msg\":" + JsonString(r.msg);
  // Keys are not deduplicated: one given both to With and to the call appears twice.
  for (const Attr& a : *r.attrs) {
    out += "," + JsonString(a.key) + ":" + ValueJson(a.value);
  }
  out += "}\n";
  return out;
}

std::string FormatTextRecord(const Record& r) {
  std::string out = "time=" + TimeText(r.time) + " level=";
  out += LevelName(r.level);
  out += " msg=" + (NeedsQuote(r.msg) ? Quote(r.msg) : std::string(r.msg));
  for (const Attr& a : *r.attrs) out += " " + a.key + "=" + ValueText(a.value);
  out += "\n";
  return out;
}

Logger::Logger(std::shared_ptr<LogSink> sink, Level min)
    : shared_(std::make_shared<Shared>()), min_(min) {
  shared_->sink = std::move(sink);
}

Logger Logger::Json(FILE* out, Level min) {
  return Logger(std::make_shared<FileSink>(out, true), min);
}
Logger Logger::Text(FILE* out, Level min) {
  return Logger(std::make_shared<FileSink>(out, false), min);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  // The explicit vector selects the other overload; passing attrs on unchanged would call this one
  // again without end.
  Log(level, msg, std::vector<Attr>(attrs));
}

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  if (!Enabled(level)) return;
  // Declared outside the branch because the record only points at the list, which must outlive
  // Write. The merge copy is made only when there are carried attributes.
  std::vector<Attr> all;
  const std::vector<Attr>* list = &attrs;
  if (!with_.empty()) {
    all = with_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    list = &all;
  }
  Record r{std::chrono::system_clock::now(), level, msg, list};
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->sink->Write(r);
}

// Leaves this logger unchanged. The copy shares its sink and mutex, and chained calls add their
// attributes after the earlier ones.
Logger Logger::With(std::vector<Attr> attrs) const {
  Logger l = *this;
  l.with_.insert(l.with_.end(), attrs.begin(), attrs.end());
  return l;
}

LogThrottle::LogThrottle(int per_second, size_t max_keys)
    : per_second_(per_second), max_keys_(max_keys) {}

// A window opens with the first line after the last one ended, not on a clock second: opened at 0
// ms, it still covers 999 ms, while a line at 1000 ms opens a new one. The caller must hold mu_.
bool LogThrottle::Take(Entry& e, std::chrono::steady_clock::time_point now) const {
  if (now - e.window >= std::chrono::seconds(1)) {
    e.window = now;
    e.used = 0;
  }
  if (e.used >= per_second_) return false;
  ++e.used;
  return true;
}

// The counts are written only when the line is allowed; on a refusal the caller's variables keep
// their old values.
bool LogThrottle::Allow(std::string_view key, std::chrono::steady_clock::time_point now,
                        uint64_t* left_out, uint64_t* unnamed_left_out) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end() && entries_.size() >= max_keys_) {
    // The sweep runs only when a new key meets a full table. Counts of the dropped keys move to
    // unnamed_held_, so no held line goes uncounted.
    std::erase_if(entries_, [&](const auto& e) {
      if (now - e.second.window < std::chrono::seconds(1)) return false;
      unnamed_held_ += e.second.held;
      return true;
    });
  }
  uint64_t own = 0;
  // Checked again because the sweep may have made room, in which case the new key gets its own
  // entry.
  if (it == entries_.end() && entries_.size() >= max_keys_) {
    // Past the table's size every new source counts as one, and what it holds back is no one's.
    if (!Take(shared_, now)) {
      ++unnamed_held_;
      return false;
    }
  } else {
    if (it == entries_.end()) it = entries_.try_emplace(std::string(key), Entry{now, 0, 0}).first;
    Entry& e = it->second;
    if (!Take(e, now)) {
      ++e.held;
      return false;
    }
    // Handing out a count resets it, so each held line is reported once: three refusals give 3
    // with the next allowed line, then 0.
    own = std::exchange(e.held, 0);
  }
  if (left_out) *left_out = own;
  if (unnamed_left_out) *unnamed_left_out = std::exchange(unnamed_held_, 0);
  return true;
}

}  // namespace pellmora::base
