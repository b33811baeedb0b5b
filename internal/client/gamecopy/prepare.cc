/*
 * Builds a private, patched and signed copy of an installed game and publishes it under a fresh
 * name in a cache folder. Prepare first reads and hashes the installation, then copies it into a
 * staging folder, writes the patched executable and adapter files there and signs the bundle. It
 * then hashes the installation again, because an update during the copy could mix two versions.
 * Only a copy that passes VerifyCopy is renamed into place; on earlier exits StagingGuard removes
 * the staging folder.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <cerrno>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/client/gamecopy/adapter.h"
#include "internal/client/gamecopy/fsutil.h"
#include "internal/client/gamecopy/gamecopy.h"
#include "internal/client/gamecopy/hash.h"
#include "internal/client/gamecopy/install.h"
#include "internal/client/gamecopy/macho.h"
#include "internal/client/gamecopy/manifest.h"
#include "internal/client/gamecopy/scripts.h"
#include "internal/client/gamecopy/sign.h"

namespace pellmora::gamecopy {
namespace {

constexpr char kPlatform[] = "darwin";
// Prepare holds the whole executable in memory to patch it; this limits that read to 1 GiB.
constexpr size_t kMaxExecutable = size_t{1} << 30;
constexpr size_t kMaxModSettings = 1 << 20;

// substr shortens its count to what is there, so an s shorter than p compares unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Removes the staging folder on every way out unless it was published.
class StagingGuard {
 public:
  explicit StagingGuard(std::string cache) : cache_(std::move(cache)) {}
  ~StagingGuard() {
    // The recursive delete needs a path inside the cache whose last part starts with ".staging-",
    // so a wrong path_ cannot take other folders with it. An empty path_ means nothing was staged
    // or the copy was published.
    if (path_.empty() || !IsWithin(path_, cache_) || !HasPrefix(BaseName(path_), ".staging-")) {
      return;
    }
    // Cleanup must run even when the run was cancelled.
    (void)RemoveTree(base::Context::Background(), path_);
  }
  void Set(std::string path) { path_ = std::move(path); }
  void Clear() { path_.clear(); }

 private:
  std::string cache_;
  std::string path_;
};

// Creates a uniquely named folder (mode 0700) in dir whose name begins with prefix.
base::Result<std::string> MakeTempDir(const std::string& dir, const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so it needs this writable string, which then
  // holds the final path.
  std::string tmpl = JoinPath(dir, prefix + "XXXXXX");
  if (!::mkdtemp(tmpl.data())) return base::PathErrorOf("mkdirtemp", tmpl, errno);
  return tmpl;
}

// The bytes of the installed modsettings.lua (empty when missing).
base::Result<std::string> ReadModSettings(const Installation& inst) {
  auto data = base::ReadFileUpTo(JoinPath(JoinPath(inst.root, inst.mods), "modsettings.lua"),
                                 kMaxModSettings + 1);
  if (data.ok()) return std::move(*data);
  // A missing file counts as empty bytes, so an installation without one still compares equal
  // before and after, while a file that appears in between changes the hash.
  if (base::IsNotExist(data.error())) return std::string();
  return data.error();
}

// Maps each relative path to its hash. Prepare calls this before and after the copy and compares
// the whole maps; the first file that fails to hash ends the run.
base::Result<std::map<std::string, std::string>> HashDedicated(const base::Context& ctx,
                                                               const Installation& inst) {
  std::map<std::string, std::string> out;
  for (const std::string& rel : inst.dedicated) {
    auto h = HashFile(ctx, JoinPath(inst.root, rel));
    if (!h.ok()) return h.error();
    out[rel] = *h;
  }
  return out;
}

// Creates or truncates path and writes all bytes. The mode takes effect only when open creates the
// file, and the umask still applies.
base::Error WritePatched(const std::string& path, const std::string& bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::PathErrorOf("open", path, errno);
  base::Error write_err;
  for (size_t done = 0; done < bytes.size();) {
    // write may accept fewer bytes than asked, so the loop goes on from done; an interrupted call
    // is simply repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      write_err = base::PathErrorOf("write", path, errno);
      break;
    }
    done += n;
  }
  base::Error close_err;
  // Runs after a failed write too, so the descriptor is not leaked, and close can itself report a
  // late write error.
  if (::close(fd) != 0) close_err = base::PathErrorOf("close", path, errno);
  return base::Join(write_err, close_err);
}

// Moves an existing entry at path aside into a ".trash-" folder of cache and deletes that folder.
base::Error ReplaceOutdated(const base::Context& ctx, const std::string& cache,
                            const std::string& path) {
  // The trash folder sits in the cache beside the old copy, so the rename below stays within one
  // directory tree and moves the copy in a single step.
  auto trash = MakeTempDir(cache, ".trash-");
  base::Error err = trash.ok() ? base::Error() : trash.error();
  if (!err && ::rename(path.c_str(), JoinPath(*trash, "copy").c_str()) != 0) {
    err = base::PathErrorOf("rename", path, errno);
  }
  if (!err) (void)RemoveTree(ctx, *trash);  // what stays is left to a later sweep
  // Cancellation takes precedence over a rename error, so callers see the context's own error
  // unwrapped.
  if (ctx.Err()) return ctx.Err();
  if (err)
    return base::Errorf("replace outdated private game copy; close the game and retry: %w", err);
  return {};
}

// The context's own error when it ended, else err.
base::Error Unwrapped(const base::Context& ctx, const base::Error& err) {
  if (err && ctx.Err()) return ctx.Err();
  return err;
}

}  // namespace

// Hashes a JSON array of platform and root, whose quoting keeps the two parts apart, and keeps 32
// hex digits. The same root string gives the same 37-character name, so pass the resolved path.
std::string StableName(const std::string& root) {
  boost::json::array key{kPlatform, boost::json::string_view(root.data(), root.size())};
  return "game-" + base::Sha256Hex(base::JsonText(key)).substr(0, 32);
}

base::Result<Prepared> Prepare(const base::Context& ctx, const std::string& game_dir,
                               const std::string& cache_dir, const std::vector<uint16_t>& ports,
                               const ProgressFunc& progress) {
  auto report = [&](const std::string& text) {
    if (progress) progress(text);
  };
  // Must come first: the code below reads ports[0] and relies on there being two distinct ports.
  if (auto err = ValidPorts(ports)) return err;
  if (auto err = ctx.Err()) return err;
  if (TrimSpace(game_dir).empty() || TrimSpace(cache_dir).empty()) {
    return base::NewError("game_dir and a private cache_dir are required");
  }
  auto abs_root = AbsPath(game_dir);
  if (!abs_root.ok()) return abs_root.error();
  // Resolving links here gives the overlap check and StableName one spelling of the root, however
  // the caller reached it.
  auto resolved_root = ResolvePath(*abs_root);
  if (!resolved_root.ok()) return resolved_root.error();
  const std::string root = *resolved_root;
  auto cache = CanonicalNewPath(cache_dir);
  if (!cache.ok()) return cache.error();
  // Checked both ways: a cache inside the game would be copied into itself, and a game inside the
  // cache would lie among folders that get deleted. Equal paths are refused as well.
  if (IsWithin(*cache, root) || IsWithin(root, *cache)) {
    return base::NewError("private cache and installed game directories must not overlap");
  }

  auto inst = Discover(ctx, root, kPlatform);
  if (!inst.ok()) return inst.error();

  report("正在验证游戏版本和内置开服代码");
  auto version = ReadVersion(ctx, root);
  if (!version.ok()) return version.error();

  const std::string exe_path = JoinPath(root, inst->executable);
  const std::string scripts_path = JoinPath(root, inst->scripts);
  auto exe = ReadFileContext(ctx, exe_path, kMaxExecutable);
  if (!exe.ok()) return exe.error();
  // Hashes the same bytes that PatchMachO receives, so the recorded hash and the patched result
  // describe one read of the file.
  const std::string original_hash = HashBytes(*exe);
  auto scripts_hash = HashFile(ctx, scripts_path);
  if (!scripts_hash.ok()) return scripts_hash.error();

  if (auto err = VerifyScripts(ctx, scripts_path, RequiredScriptLines())) return err;

  auto adapter = AdapterFiles(ports[0], *inst);
  if (!adapter.ok()) return adapter.error();

  auto patched = PatchMachO(*exe, ports);
  if (!patched.ok()) return patched.error();

  // Taken before copying as the reference for the second fingerprint near the end.
  auto fingerprint = MutableFingerprint(ctx, root);
  if (!fingerprint.ok()) return fingerprint.error();

  auto dedicated = HashDedicated(ctx, *inst);
  if (!dedicated.ok()) return dedicated.error();
  auto runtime = RuntimeFileHashes(ctx);
  if (!runtime.ok()) return runtime.error();

  auto random = base::RandomBytes(8);
  if (!random.ok()) return random.error();
  // substr(5) drops "game-", leaving "session-", 32 stable digits, "-" and 16 random digits. Runs
  // for one installation thus share their first 41 characters but get separate folders.
  const std::string name = "session-" + StableName(root).substr(5) + "-" + base::HexEncode(*random);

  // The cache folder is created only now, after the checks on ports, paths, build and patches have
  // passed.
  auto resolved_cache = CreateResolvedCache(*cache, root);
  if (!resolved_cache.ok()) return resolved_cache.error();
  const std::string copy_path = JoinPath(*resolved_cache, name);

  Manifest m;
  m.format = kManifestFormat;
  m.platform = kPlatform;
  m.version = *version;
  m.source = root;
  m.ports = ports;
  m.original_executable_sha256 = original_hash;
  m.original_scripts_sha256 = *scripts_hash;
  // Set in advance to the original's hash; the comparison after signing confirms it for the copied
  // archive.
  m.private_scripts_sha256 = *scripts_hash;
  m.source_mod_fingerprint = *fingerprint;
  m.executable = inst->executable;
  m.scripts = inst->scripts;
  m.native_patches = patched->patches;
  m.unchanged_dedicated_sha256 = *dedicated;
  m.unchanged_runtime_sha256 = *runtime;
  m.private_client_adapter_sha256 = AdapterHashes(adapter->files);
  m.mac_runtime_tested = false;

  struct stat st;
  // lstat also notices a dangling link at this path, which stat would report as absent.
  if (::lstat(copy_path.c_str(), &st) == 0) {
    report("游戏或模组有更新，正在重建独立游戏副本");
    if (auto err = ReplaceOutdated(ctx, *resolved_cache, copy_path)) return err;
  } else if (errno != ENOENT) {
    return base::PathErrorOf("lstat", copy_path, errno);
  }

  StagingGuard guard(*resolved_cache);
  // Staging inside the cache keeps the final rename on the same file system.
  auto staging = MakeTempDir(*resolved_cache, ".staging-");
  if (!staging.ok()) return staging.error();
  guard.Set(*staging);

  report("正在创建独立游戏副本，原安装和存档不会被修改");
  // The two listed files are left out of the copy, because WritePatched and InstallAdapter write
  // the private versions.
  Copier copier(ctx, progress, {exe_path, JoinPath(JoinPath(root, inst->mods), "modsettings.lua")});
  if (auto err = copier.CopyTree(root, *staging)) {
    if (ctx.Err()) return ctx.Err();
    return base::Errorf("prepare private game files: %w", err);
  }

  if (auto err = ctx.Err()) return err;
  struct stat exe_st;
  // stat follows links, so an executable that is a link yields its target's permissions.
  if (::stat(exe_path.c_str(), &exe_st) != 0) return base::PathErrorOf("stat", exe_path, errno);
  const std::string copy_exe = JoinPath(*staging, inst->executable);
  // Keeps the source's permission bits and adds read and write for the owner, so a 0555 source
  // gives 0755.
  if (auto err = WritePatched(copy_exe, patched->bytes, (exe_st.st_mode & 0777) | 0600)) {
    return err;
  }

  // Comes before signing because the mods folder can lie inside the bundle.
  if (auto err = InstallAdapter(*staging, adapter->files)) return err;

  report("正在对 macOS 私有副本进行本机签名");
  if (auto err = SignMac(ctx, JoinPath(*staging, inst->bundle))) return err;
  // Hashing must follow SignMac, which changes the file written above.
  auto patched_hash = HashFile(ctx, copy_exe);
  if (!patched_hash.ok()) return patched_hash.error();
  m.patched_executable_sha256 = *patched_hash;

  auto private_scripts = HashFile(ctx, JoinPath(*staging, inst->scripts));
  if (!private_scripts.ok()) return private_scripts.error();
  if (*private_scripts != *scripts_hash) {
    return base::NewError("private scripts ZIP differs from the original archive");
  }

  {
    auto exe_again = HashFile(ctx, exe_path);
    // If the first hash failed, its error is reused and the archive is not read.
    auto scripts_again = exe_again.ok() ? HashFile(ctx, scripts_path) : exe_again;
    // The ok tests stand first so that no failed result is dereferenced.
    if (!exe_again.ok() || !scripts_again.ok() || *exe_again != original_hash ||
        *scripts_again != *scripts_hash) {
      base::Error hash_err = !exe_again.ok()       ? exe_again.error()
                             : !scripts_again.ok() ? scripts_again.error()
                                                   : base::Error();
      if (hash_err && ctx.Err()) return ctx.Err();
      return base::Join(hash_err, base::NewError("installed game changed during preparation; let "
                                                 "Steam finish updating and retry"));
    }
    // Catches mod files that changed while the tree was being copied.
    auto fp_again = MutableFingerprint(ctx, root);
    if (!fp_again.ok() || *fp_again != *fingerprint) {
      base::Error fp_err = fp_again.ok() ? base::Error() : fp_again.error();
      if (fp_err && ctx.Err()) return ctx.Err();
      return base::Join(
          fp_err, base::NewError("installed mods changed during preparation; retry after updates "
                                 "finish"));
    }
  }

  auto settings_again = ReadModSettings(*inst);
  if (!settings_again.ok()) return settings_again.error();
  // Compares with the hash that AdapterFiles returned, so the modsettings.lua in the copy is known
  // to derive from the file still installed.
  if (HashBytes(*settings_again) != adapter->modsettings_hash) {
    return base::NewError("installed modsettings.lua changed during preparation");
  }

  auto dedicated_again = HashDedicated(ctx, *inst);
  if (!dedicated_again.ok() || *dedicated_again != *dedicated) {
    base::Error err = dedicated_again.ok() ? base::Error() : dedicated_again.error();
    if (err && ctx.Err()) return ctx.Err();
    return base::Join(err,
                      base::NewError("bundled dedicated executable changed during preparation"));
  }

  // Written last, once all hashes are known, so VerifyCopy sees the folder exactly as it will be
  // published.
  if (auto err = WriteManifest(*staging, m)) return err;
  if (auto err = VerifyCopy(ctx, *staging, m)) return Unwrapped(ctx, err);

  // One rename publishes the copy; RENAME_NOREPLACE keeps an entry that appeared meanwhile.
  if (::renameat2(AT_FDCWD, staging->c_str(), AT_FDCWD, copy_path.c_str(), RENAME_NOREPLACE) != 0) {
    // EINVAL or ENOSYS means the flag is not supported here, so a plain rename is tried; that
    // still fails on a folder with entries in it. Other errors, such as EEXIST, are reported as
    // they are.
    int e = errno;
    if ((e != EINVAL && e != ENOSYS) || ::rename(staging->c_str(), copy_path.c_str()) != 0) {
      // When the fallback ran, its errno is the one worth reporting.
      if (e == EINVAL || e == ENOSYS) e = errno;
      return base::Errorf("publish verified private game copy: %w",
                          base::PathErrorOf("rename", *staging, e));
    }
  }
  // The staging path no longer exists, so the guard has nothing left to remove.
  guard.Clear();
  report("独立副本校验完成，内置开服将使用分配的动态端口");

  Prepared out;
  out.game_dir = copy_path;
  // Paths are built on copy_path, since the rename has made the staging path invalid.
  out.executable = JoinPath(copy_path, m.executable);
  out.ports = m.ports;
  out.original_hash = m.original_executable_sha256;
  out.original_scripts_hash = m.original_scripts_sha256;
  out.manifest_path = JoinPath(copy_path, kManifestName);
  return out;
}

}  // namespace pellmora::gamecopy
