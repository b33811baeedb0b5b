/*
 * Asks the update service for the latest release and checks the answer before handing it on. Check
 * builds the request from the base URL, version and platform, limits the time and size of the
 * reply, decodes the JSON and passes it to Validate. Validate rewrites the Info in place: bad
 * optional texts are blanked, while a bad version or download entry fails the whole answer. The
 * version, URL and path rules it applies are functions of their own, and the helpers above them do
 * the UTF-8, trimming and path work. Installing is refused here with a fixed error.
 */
#include "internal/client/update/update.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>

#include "internal/base/json.h"
#include "internal/https/client.h"

namespace pellmora::update {

const base::Error ErrUpdateUnsupported =
    base::NewError("此平台不支持自动更新，请从下载页安装新版本");
// In English: wrong package size, failed package checksum, client program missing from the
// package, client program invalid, and no package offered for this platform.
const base::Error ErrDownloadSize = base::NewError("下载的更新包大小不正确");
const base::Error ErrDownloadDigest = base::NewError("下载的更新包校验失败");
const base::Error ErrEntryMissing = base::NewError("更新包中缺少客户端程序");
const base::Error ErrEntryInvalid = base::NewError("更新包中的客户端程序无效");
const base::Error ErrNoPackage = base::NewError("服务器没有提供此平台的更新包");

#if defined(__APPLE__)
const char kBuildOS[] = "darwin";
#elif defined(_WIN32)
const char kBuildOS[] = "windows";
#else
const char kBuildOS[] = "linux";
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
// Architecture names follow Go's spelling, as the system names above do: "amd64" rather than
// "x86_64", "386" rather than "i386".
const char kBuildArch[] = "arm64";
#elif defined(__x86_64__) || defined(_M_X64)
const char kBuildArch[] = "amd64";
#elif defined(__i386__) || defined(_M_IX86)
const char kBuildArch[] = "386";
#else
const char kBuildArch[] = "unknown";
#endif

namespace {

constexpr auto kCheckTimeout = std::chrono::seconds(10);
constexpr size_t kMaxAnswer = 65536;
constexpr size_t kMaxNotes = 2000;  // code points
// 512 MiB, or 536870912 bytes; the 64-bit operand keeps the shift out of int.
constexpr int64_t kMaxPackage = int64_t{512} << 20;

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8Len(std::string_view s, size_t i) {
  // Reads relative to i without a bounds check, so callers must pass i below s.size().
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  // Range allowed for the second byte. It is narrowed below for E0 and F0 to refuse overlong
  // forms, for ED to refuse surrogates, and for F4 to stop at U+10FFFF. Lead bytes C0 and C1 could
  // only start overlong forms and fall through to 0.
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length test must come first: it is what makes reading the second and later bytes valid.
  if (i + n > s.size() || b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Unicode white space at s[i] (valid UTF-8 assumed there); its length or 0.
size_t SpaceLen(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  std::string_view rest = s.substr(i);
  for (std::string_view sp : {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                              "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
                              "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"}) {
    if (rest.starts_with(sp)) return sp.size();
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = SpaceLen(s, start);
    if (n == 0) break;
    start += n;
  }
  s.remove_prefix(start);
  // Walks backwards by trying the last 1, 2 and 3 bytes, 3 being the longest encoding SpaceLen
  // knows. Requiring the match to have exactly the tried length means a whole space character is
  // cut, not part of one.
  for (;;) {
    size_t cut = 0;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (SpaceLen(s, s.size() - n) == n) {
        cut = n;
        break;
      }
    }
    if (cut == 0) break;
    s.remove_suffix(cut);
  }
  return s;
}

// Query encoding of a value: unreserved bytes kept, space as "+", the rest as %XX.
std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Lexical clean of a slash-separated path, like a shell would resolve "." and "..".
std::string CleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size(), so an empty path or a trailing slash gives one empty part, which
  // is skipped.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it, so "a/b/../c" becomes "a/c". With nothing left to remove
      // it is kept in a relative path ("../x") but dropped in a rooted one ("/../x" becomes "/x").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  int64_t parts[3];
  for (int k = 0; k < 3; ++k) {
    size_t dot = s.find('.');
    std::string_view part = k < 2 ? s.substr(0, dot) : s;
    if (k < 2 && dot == std::string_view::npos) return std::nullopt;
    // A lone "0" is fine, but "01" is refused, so a number has one spelling.
    if (part.empty() || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    // The digits are already checked, so what can still fail here is a number too large for
    // int64_t.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[k]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (k < 2) s.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

// A version that does not parse on either side makes the answer false, so a malformed text never
// counts as newer.
bool Newer(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a), vb = ParseVersion(b);
  return va && vb && *va > *vb;
}

bool Required(const Info& info, std::string_view current) {
  return !info.min_version.empty() && Newer(info.min_version, current);
}

// The URL's scheme is lowercased before comparing but the scheme argument is not, so callers must
// pass it in lower case.
bool WebURL(std::string_view text, std::string_view scheme) {
  if (text.find_first_of("\"'` \r\n") != std::string_view::npos) return false;
  auto u = boost::urls::parse_uri(text);
  if (!u) return false;
  std::string got(u->scheme());
  std::transform(got.begin(), got.end(), got.begin(), ::tolower);
  return got == scheme && !u->encoded_host().empty();
}

std::optional<std::string> CleanEntry(std::string_view entry) {
  std::string_view trimmed = TrimSpace(entry);
  // The backslash test looks at the raw entry and refuses it outright, as CleanPath splits on "/"
  // alone.
  if (trimmed.empty() || entry.find('\\') != std::string_view::npos) return std::nullopt;
  std::string cleaned = CleanPath(trimmed);
  // Tested after cleaning, so hidden climbs show up: "a/../../b" has become "../b" and is refused,
  // while "./bin//client" passes as "bin/client".
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("/") || cleaned.starts_with("../"))
    return std::nullopt;
  return cleaned;
}

// On an error, info may already be partly rewritten, so callers should discard it.
base::Error Validate(Info* info, std::string_view base_scheme) {
  if (!ParseVersion(info->version)) return base::NewError("invalid version");
  if (!info->min_version.empty() && !ParseVersion(info->min_version)) info->min_version.clear();

  // Must precede the trimming and counting below: Utf8Len gives 0 on invalid input, and the
  // counting loop would then stop advancing.
  if (!ValidUtf8(info->notes)) info->notes.clear();
  info->notes = std::string(TrimSpace(info->notes));
  size_t count = 0, cut = std::string::npos;
  for (size_t i = 0; i < info->notes.size(); i += Utf8Len(info->notes, i)) {
    // True on reaching code point 2001, so exactly 2000 stay untouched. The cut falls on a
    // character boundary, and the added ellipsis makes the longest result 2001 code points.
    if (count++ == kMaxNotes) {
      cut = i;
      break;
    }
  }
  if (cut != std::string::npos) info->notes = info->notes.substr(0, cut) + "…";

  if (!info->page.empty() && !WebURL(info->page, "https")) info->page.clear();

  Download& d = info->download;
  // No URL means a release without a package for download; that is valid, and the remaining
  // download fields stay unchecked.
  if (d.url.empty()) return base::Error();
  // Plain http is accepted for the package only if the update service itself was addressed over
  // http.
  if (!WebURL(d.url, "https") && !(base_scheme == "http" && WebURL(d.url, "http")))
    return base::NewError("invalid download URL");
  if (d.sha256.size() != 64 || !IsHex(d.sha256)) return base::NewError("invalid download hash");
  // Lowercased so that later comparisons can rely on one form of the digest.
  std::transform(d.sha256.begin(), d.sha256.end(), d.sha256.begin(), ::tolower);
  if (d.size < 1 || d.size > kMaxPackage) return base::NewError("invalid download size");
  auto entry = CleanEntry(d.entry);
  if (!entry) return base::NewError("invalid download entry");
  d.entry = std::move(*entry);
  return base::Error();
}

base::Result<Info> Check(const base::Context& ctx, std::string_view base_url,
                         std::string_view current_version, std::string_view os,
                         std::string_view arch) {
  // The local name does not hide the namespace: before "::" the lookup considers only namespaces
  // and types. Trailing slashes go because the request path brings its own.
  std::string base(TrimSpace(base_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto parsed = boost::urls::parse_uri(base);
  std::string scheme;
  if (parsed) {
    scheme = std::string(parsed->scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  }
  if (!parsed || (scheme != "https" && scheme != "http") || parsed->encoded_host().empty())
    return base::NewError("invalid update base URL");

  https::ClientOptions opts;
  opts.timeout = kCheckTimeout;
  opts.handshake_timeout = kCheckTimeout;
  opts.response_header_timeout = kCheckTimeout;
  opts.idle_timeout = std::chrono::seconds(30);
  opts.proxy_from_environment = true;
  auto client = https::Client::New(std::move(opts));
  if (!client.ok()) return client.error();

  https::Request req;
  req.method = "GET";
  req.url = base + "/api/v1/client/latest?arch=" + QueryEscape(arch) + "&os=" + QueryEscape(os) +
            "&version=" + QueryEscape(current_version);
  req.headers.Set("Accept", "application/json");
  // One byte above the limit, so that a body of 65537 bytes can be told from one that fits
  // exactly.
  req.max_body = kMaxAnswer + 1;
  auto [cctx, cancel] = base::WithTimeout(ctx, kCheckTimeout);
  base::Result<https::Response> resp = (*client)->Do(cctx, std::move(req));
  cancel();
  if (!resp.ok()) return resp.error();
  if (resp->status != 200)
    return base::NewError(base::Sprintf("update check: HTTP %d", resp->status));
  if (resp->truncated || resp->body.size() > kMaxAnswer)
    return base::NewError("update check: response too large");

  // Invalid UTF-8 is let through here so that only the notes holding it are dropped.
  boost::json::parse_options popts;
  popts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(resp->body, ec, {}, popts);
  Info info;
  base::Error err;
  if (ec) {
    err = base::NewError(ec == boost::json::error::incomplete ? "unexpected end of JSON input"
                                                              : "invalid JSON: " + ec.message());
  } else {
    err = base::DecodeJsonValue(v, &info);
  }
  // The service's own scheme goes along, as it decides whether an http package URL is acceptable.
  if (!err) err = Validate(&info, scheme);
  if (err) return base::Errorf("update check: %w", err);
  return info;
}

bool CanApply() {
  // Only a Windows build swaps its executable in place; elsewhere the player installs the new
  // release from its download page.
  return false;
}

// Neither reports progress nor looks at the release: it fails at once, in line with CanApply.
base::Error Apply(const base::Context&, const std::function<void(int64_t, int64_t)>&, const Info&) {
  return ErrUpdateUnsupported;
}

}  // namespace pellmora::update
