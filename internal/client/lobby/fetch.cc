// Downloads of the lobby files: the official-address rule, size limits, gzip, Last-Modified and
// the discovery file.
#include <zlib.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>

#include "internal/base/json.h"
#include "internal/client/lobby/lobby.h"

namespace pellmora::lobby {
namespace {

// A discovery file with more entries is refused as a whole, not cut short.
constexpr size_t kMaxRegions = 8;
constexpr size_t kMaxRegionName = 48;

// JsonFields ties the key "Region" to the member, for base::DecodeJson to fill in.
struct DiscoveredRegion {
  std::string region;
  static auto JsonFields() {
    return std::make_tuple(base::JsonField("Region", &DiscoveredRegion::region));
  }
};
struct Discovery {
  std::vector<DiscoveredRegion> lobby_regions;
  static auto JsonFields() {
    return std::make_tuple(base::JsonField("LobbyRegions", &Discovery::lobby_regions));
  }
};

// Plain ASCII ranges, so the answer does not change with the locale as it could with islower.
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// ^[a-z]{2}(?:-[a-z0-9]+){1,3}-[1-9][0-9]?$ : parts split at "-" cannot hold "-", so the
// pattern is exactly: 3 to 5 parts, two letters, 1 to 3 words, a number 1 to 99.
bool SafeRegionName(std::string_view name) {
  if (name.size() > kMaxRegionName) return false;
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Splits at each dash. A leading, trailing or doubled dash yields an empty part, which the
  // checks below refuse; "eu-central-1" gives "eu", "central" and "1".
  for (;;) {
    size_t dash = name.find('-', start);
    parts.push_back(name.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() < 3 || parts.size() > 5) return false;
  if (parts.front().size() != 2 || !Lower(parts.front()[0]) || !Lower(parts.front()[1]))
    return false;
  // Covers the middle parts only: the first was checked above and the last has its own rule.
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) return false;
    for (char c : parts[i]) {
      if (!Lower(c) && !Digit(c)) return false;
    }
  }
  // The length is tested first because the last part may be empty. "7" and "10" pass, "0" and "05"
  // fail on their first digit.
  std::string_view last = parts.back();
  return (last.size() == 1 || last.size() == 2) && last[0] >= '1' && last[0] <= '9' &&
         (last.size() == 1 || Digit(last[1]));
}

// Counts from 0, as tm_mon does, and is case-sensitive. Callers test the -1 before the value is
// used as a month.
int MonthIndex(std::string_view m) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i;
  }
  return -1;
}

// Succeeds only if the whole text is a number: from_chars skips no blanks and accepts no plus
// sign. On failure *out may already hold the digits read so far, as with "6x".
bool Num(std::string_view s, int* out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "HH:MM:SS"
bool Clock(std::string_view s, std::tm* tm) {
  // The length test comes first so that the fixed positions exist. A leap second, written as 60,
  // is refused.
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && Num(s.substr(0, 2), &tm->tm_hour) &&
         Num(s.substr(3, 2), &tm->tm_min) && Num(s.substr(6, 2), &tm->tm_sec) && tm->tm_hour < 24 &&
         tm->tm_min < 60 && tm->tm_sec < 60;
}

// Needs tm_mon in 0 to 11, since it indexes the table, and tm_year counted from 1900.
bool ValidDay(const std::tm& tm) {
  // February is listed with 29 days; the leap test below takes the day away in other years. 2000
  // is a leap year, 1900 is not.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (tm.tm_mday < 1 || tm.tm_mday > kDays[tm.tm_mon]) return false;
  int y = tm.tm_year + 1900;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return !(tm.tm_mon == 1 && tm.tm_mday == 29 && !leap);
}

}  // namespace

// Picks one of three date layouts by length and separators, and does not try another if the chosen
// one fails inside. The weekday must be a known name but is not compared with the date. Empty text
// fits no layout and gives nullopt.
std::optional<Time> ParseHttpDate(std::string_view s) {
  std::tm tm{};
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                    "Thursday", "Friday", "Saturday"};
  auto day_is = [](std::string_view d, const char* const* names) {
    for (int i = 0; i < 7; ++i) {
      if (d == names[i]) return true;
    }
    return false;
  };
  bool ok = false;
  if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && s.substr(25) == " GMT") {
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    ok = day_is(s.substr(0, 3), kDays) && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' &&
         Num(s.substr(5, 2), &tm.tm_mday) && (tm.tm_mon = MonthIndex(s.substr(8, 3))) >= 0 &&
         Num(s.substr(12, 4), &tm.tm_year) && Clock(s.substr(17, 8), &tm);
    tm.tm_year -= 1900;
  } else if (size_t comma = s.find(", ");
             comma != std::string_view::npos && day_is(s.substr(0, comma), kLongDays)) {
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT (two-digit years 69..99 are 19xx, as Go reads them)
    std::string_view r = s.substr(comma + 2);
    int yy = 0;
    ok = r.size() == 22 && r[2] == '-' && r[6] == '-' && r[9] == ' ' && r.substr(18) == " GMT" &&
         Num(r.substr(0, 2), &tm.tm_mday) && (tm.tm_mon = MonthIndex(r.substr(3, 3))) >= 0 &&
         Num(r.substr(7, 2), &yy) && Clock(r.substr(10, 8), &tm);
    // tm_year counts from 1900: 94 becomes 1994 and is stored as 94, while 05 becomes 2005 and is
    // stored as 105.
    tm.tm_year = (yy >= 69 ? 1900 + yy : 2000 + yy) - 1900;
  } else if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
    // asctime: Sun Nov  6 08:49:37 1994
    std::string_view day = s.substr(8, 2);
    // asctime pads a one-digit day with a blank, which Num would refuse.
    if (day[0] == ' ') day.remove_prefix(1);
    ok = day_is(s.substr(0, 3), kDays) && (tm.tm_mon = MonthIndex(s.substr(4, 3))) >= 0 &&
         Num(day, &tm.tm_mday) && Clock(s.substr(11, 8), &tm) && Num(s.substr(20, 4), &tm.tm_year);
    tm.tm_year -= 1900;
  }
  // ok must be tested first: after a failed parse tm_mon can be -1, which ValidDay would use as an
  // index.
  if (!ok || !ValidDay(tm)) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

// Unpacks one or more gzip members laid end to end into a single string. The limit applies to
// their total, and truncated input is an error, not a short result.
base::Result<std::string> Gunzip(std::string_view body, size_t limit) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept the gzip wrapper only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return LobbyError("invalid gzip response");
  std::string out;
  const size_t cap = limit + 1;  // one byte past the limit tells "too large"
  // First guess at the size: four times the input, at least 64 KiB, but never above cap. With a
  // limit of 4096 the buffer is 4097 bytes from the start.
  out.resize(std::min<size_t>(cap, std::max<size_t>(body.size() * 4, 64 * 1024)));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  size_t produced = 0;
  base::Error err;
  for (;;) {
    // A full buffer doubles until it reaches cap. Full at cap means limit + 1 bytes came out, so
    // the loop stops and the size check after it reports the error.
    if (produced == out.size()) {
      if (out.size() >= cap) break;
      out.resize(std::min(cap, out.size() * 2));
    }
    // Set again on each pass, because resize may have moved the buffer.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    int rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another member follows; anything else after a member is not gzip.
      if (zs.avail_in < 2 || zs.next_in[0] != 0x1f || zs.next_in[1] != 0x8b) {
        err = LobbyError("invalid gzip response");
        break;
      }
      // Prepares for the next member's header but keeps the input position; its output is appended
      // after what is already there.
      inflateReset(&zs);
      continue;
    }
    // No progress is possible and no input is left, so the stream stopped before its end marker.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = LobbyError("invalid gzip response");  // truncated
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = LobbyError("invalid gzip response");
      break;
    }
  }
  // The loop is left only by break, so zlib's state is released here on success and on error
  // alike.
  inflateEnd(&zs);
  if (err) return err;
  if (produced > limit) return LobbyError("response exceeds decompression limit");
  out.resize(produced);
  return out;
}

// All or nothing: a single bad name fails the whole response. Repeated names are dropped and the
// first order is kept, but the count limit is applied before that, so nine copies of one name are
// refused.
base::Result<std::vector<std::string>> ParseRegions(std::string_view body) {
  Discovery d;
  if (base::DecodeJson(body, &d) || d.lobby_regions.empty() ||
      d.lobby_regions.size() > kMaxRegions) {
    return LobbyError("invalid region discovery response");
  }
  std::vector<std::string> names;
  for (const auto& r : d.lobby_regions) {
    if (!SafeRegionName(r.region)) return LobbyError("unsafe region name in discovery response");
    if (std::find(names.begin(), names.end(), r.region) == names.end()) names.push_back(r.region);
  }
  return names;
}

// Names returned by ParseRegions hold only lower-case letters, digits and dashes, so they need no
// escaping in the URL.
std::string ListingFile(std::string_view region) { return std::string(region) + "-Steam.json.gz"; }

// Leaves out the default port 443; Official treats a missing port the same way.
std::string Origin::Address(std::string_view file) const {
  return "https://" + host + (port == 443 ? "" : ":" + std::to_string(port)) + "/" +
         std::string(file);
}

bool Service::Official(std::string_view url) const {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "https" || !u->has_authority() || u->has_userinfo() || u->has_query() ||
      u->has_fragment())
    return false;
  // An exact comparison of the text as written: a host in other letter case or with percent
  // escapes is refused.
  if (u->encoded_host() != origin_.host) return false;
  if (!u->has_port()) return origin_.port == 443;
  return u->port() == std::to_string(origin_.port);
}

base::Result<Service::Fetched> Service::Fetch(const base::Context& ctx, const std::string& name,
                                              size_t download_limit, size_t decompress_limit) {
  https::Request req;
  req.method = "GET";
  req.url = origin_.Address(name);
  // Runs on the finished URL, so a file name that brings in a query or a fragment is caught here
  // as well.
  if (!Official(req.url)) return LobbyError("invalid official endpoint");
  req.headers.Set("Accept-Encoding", "identity");
  req.headers.Set("User-Agent", "Pellmora-public-lobby/1");
  // One byte more than allowed, so a body of exactly download_limit bytes can be told from a
  // larger one.
  req.max_body = static_cast<int64_t>(download_limit) + 1;
  base::Result<https::Response> resp = http_->Do(ctx, std::move(req));
  if (!resp.ok()) {
    // Asked first, so that a cancelled or expired context is reported as such and not as a failed
    // endpoint.
    if (base::Error err = ctx.Err()) return err;
    if (base::Is(resp.error(), https::ErrBodyRead)) return LobbyError("response body read failed");
    return LobbyError("official endpoint request failed");
  }
  if (resp->status != 200)
    return LobbyError(base::Sprintf("official endpoint returned HTTP %d", resp->status));
  std::string declared = resp->headers.Get("Content-Length");
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  // Only an early way out. A missing, malformed or overflowing length is passed over, and the size
  // of the body received decides below.
  if (!declared.empty() && ec == std::errc() && end == declared.data() + declared.size() &&
      length > download_limit)
    return LobbyError("response exceeds download limit");
  if (resp->truncated || resp->body.size() > download_limit)
    return LobbyError("response exceeds download limit");

  Fetched f;
  const std::string& body = resp->body;
  // The first two bytes decide whether to unpack, not the headers: a .gz file may come without a
  // Content-Encoding.
  if (body.size() >= 2 && static_cast<uint8_t>(body[0]) == 0x1f &&
      static_cast<uint8_t>(body[1]) == 0x8b) {
    auto unpacked = Gunzip(body, decompress_limit);
    if (!unpacked.ok()) return unpacked.error();
    f.body = std::move(*unpacked);
  } else if (https::EqualFold(resp->headers.Get("Content-Encoding"), "gzip")) {
    // The header promises gzip but the bytes do not start like it.
    return LobbyError("invalid gzip response");
  } else {
    f.body = std::move(resp->body);
  }
  // Matters for bodies that were not packed; Gunzip has already held the others to this limit.
  if (f.body.size() > decompress_limit) return LobbyError("response exceeds decompression limit");
  // A date that cannot be read leaves the field empty and does not fail the download.
  f.last_modified = ParseHttpDate(resp->headers.Get("Last-Modified"));
  return f;
}

}  // namespace pellmora::lobby
