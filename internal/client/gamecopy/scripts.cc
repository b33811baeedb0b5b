/*
 * Checks that a game's zipped Lua scripts still contain the code lines listed in a table.
 * VerifyScripts walks the archive once, picks out the entries the table names, reads each through
 * ReadEntry and passes the text to CheckScriptContent. Both sides are white-space normalized
 * before matching, so reformatting alone does not fail a script. The first failure ends the walk,
 * and only after the last entry can missing scripts be noticed.
 */
#include "internal/client/gamecopy/scripts.h"

#include <zip.h>

#include <map>
#include <memory>
#include <set>

#include "internal/client/gamecopy/errors.h"
#include "internal/client/gamecopy/fsutil.h"

namespace pellmora::gamecopy {
namespace {

// 1,048,576 bytes. A recorded size of exactly this passes; one byte more is refused.
constexpr uint64_t kMaxScript = 1 << 20;
// Must stay in normalized form, with single spaces, because CheckScriptContent compares it with a
// normalized line to pick the exactly-once rule.
constexpr std::string_view kStartClient =
    "TheNet:StartClient(DEFAULT_JOIN_IP, 10999, -1, serverdata.password)";

// zip_discard frees the archive without writing anything back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

std::string ZipErrorText(zip_t* z) {
  const char* s = zip_strerror(z);
  return s ? s : "unknown archive error";
}

// Resumes after the whole match, so "aa" in "aaaa" is found at 0 and 2 and counts 2. An empty
// needle is answered first, since the search would never advance.
size_t CountNonOverlapping(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return hay.size() + 1;
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos;
       at = hay.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Reads one entry, at most kMaxScript + 1 bytes, testing the context before every read.
base::Error ReadEntry(const base::Context& ctx, zip_t* z, zip_uint64_t index,
                      const std::string& name, std::string* out) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) return base::Errorf("open %s in scripts archive: %s", name, ZipErrorText(z));
  base::Error read_err;
  char buf[64 * 1024];
  // Failures break out of the loop instead of returning, so that the entry is closed below on
  // every path.
  while (out->size() <= kMaxScript) {
    if ((read_err = ctx.Err())) break;
    // With 1,048,000 bytes already held, at most 577 more are requested.
    zip_uint64_t want = std::min<zip_uint64_t>(sizeof buf, kMaxScript + 1 - out->size());
    zip_int64_t n = zip_fread(f, buf, want);
    if (n < 0) {
      const char* s = zip_file_strerror(f);
      read_err = base::Errorf("read %s in scripts archive: %s", name, s ? s : "read failed");
      break;
    }
    if (n == 0) break;
    out->append(buf, n);
  }
  // A read failure is reported ahead of a close failure.
  int close_rc = zip_fclose(f);
  if (read_err) return read_err;
  if (close_rc != 0) {
    zip_error_t e;
    zip_error_init_with_code(&e, close_rc);
    base::Error err =
        base::Errorf("close %s in scripts archive: %s", name, std::string(zip_error_strerror(&e)));
    zip_error_fini(&e);
    return err;
  }
  return {};
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
const ScriptLines& RequiredScriptLines() {
  static const ScriptLines kTable = [] {
    std::vector<std::string> creation = {std::string(kStartClient),
                                         "TheSystemService:StartDedicatedServers"};
    std::vector<std::string> popup = {"function(self, serverinfo, successCallback, errorCallback)",
                                      "self.serverinfo = serverinfo",
                                      "self.successCallback = successCallback",
                                      "self.errorCallback = errorCallback"};
    return ScriptLines{
        {"scripts/screens/servercreationscreen.lua", creation},
        {"scripts/screens/redux/servercreationscreen.lua", creation},
        {"scripts/screens/redux/launchingserverpopup.lua", popup},
        {"scripts/screens/launchingserverpopup.lua", popup},
        {"scripts/modutil.lua", {"env.AddClassPostConstruct = function(package, fn)"}},
        {"scripts/modindex.lua", {"local function ForceEnableMod(modname)"}},
    };
  }();
  return kTable;
}

base::Error CheckScriptContent(std::string_view name, std::string_view content,
                               const std::vector<std::string>& lines) {
  std::string text = NormalizeSpace(content);
  for (const std::string& line : lines) {
    std::string want = NormalizeSpace(line);
    size_t count = CountNonOverlapping(text, want);
    // The StartClient line must occur exactly once; the others may repeat but not be absent.
    if (count == 0 || (want == kStartClient && count != 1)) {
      return base::Errorf("%w: changed Lua host-game implementation in %s", ErrUnsupportedBuild,
                          name);
    }
  }
  return {};
}

base::Error VerifyScripts(const base::Context& ctx, const std::string& path,
                          const ScriptLines& table) {
  if (auto err = ctx.Err()) return err;
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    base::Error inner = base::NewError(path + ": " + zip_error_strerror(&e));
    zip_error_fini(&e);
    return base::Errorf("open scripts archive: %w", inner);
  }
  // The keys are views into the table's strings, so the table must outlive this map.
  std::map<std::string_view, const std::vector<std::string>*> wanted;
  for (const auto& [name, lines] : table) wanted[name] = &lines;
  std::set<std::string> seen;
  zip_int64_t n = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    if (auto err = ctx.Err()) return err;
    // Raw names are the stored bytes without charset conversion, matched exactly against the
    // table.
    const char* raw = zip_get_name(z.get(), i, ZIP_FL_ENC_RAW);
    if (!raw) continue;
    std::string name = raw;
    auto it = wanted.find(name);
    if (it == wanted.end()) continue;
    // A zip may hold two entries of one name; the second is refused even if its content would
    // pass.
    if (!seen.insert(name).second) {
      return base::Errorf("%w: duplicate target script", ErrUnsupportedBuild);
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), i, 0, &st) != 0) {
      return base::Errorf("stat %s in scripts archive: %s", name, ZipErrorText(z.get()));
    }
    // The size field means something only when its valid bit is set. Checking here refuses a large
    // script before decompressing it.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxScript) {
      return base::Errorf("%w: target Lua script too large", ErrUnsupportedBuild);
    }
    std::string content;
    if (auto err = ReadEntry(ctx, z.get(), i, name, &content)) return err;
    if (auto err = CheckScriptContent(name, content, *it->second)) return err;
  }
  // Only wanted names enter seen, so comparing counts is enough: five found of six fails. This
  // needs a table without repeated names.
  if (seen.size() < table.size()) {
    return base::Errorf("%w: target host-game scripts missing", ErrUnsupportedBuild);
  }
  return {};
}

}  // namespace pellmora::gamecopy
