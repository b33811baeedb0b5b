// Writes a whole stand-in installation.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "testing/gamefixture/gamefixture.h"

namespace pellmora::gamefixture {
namespace {

namespace fs = std::filesystem;

// Builds the executable and the scripts archive in memory once, then lays them out on disk with
// the other files an installation plan asks for. Generate drives the work in a fixed order:
// bundles, version.txt, dedicated-server files, mods, caches, filler and the internal link. The
// helpers create missing parent folders themselves, so a step needs no folder made for it
// beforehand. Errors travel back as values: the first one ends the run, and what was written until
// then stays on disk.
base::Error Sys(std::string_view op, const std::string& path, int err) {
  return base::Errorf("%s %s: %s", std::string(op), path, std::string(std::strerror(err)));
}

// A folder that already exists is not an error, so callers may ask for the same path repeatedly.
base::Error MkdirAll(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return base::Errorf("mkdir %s: %s", path, ec.message());
  return {};
}

// The mode counts only when open creates the file, and the process umask still applies to it; an
// existing file is truncated and keeps its permissions.
base::Error WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  if (auto err = MkdirAll(fs::path(path).parent_path().string())) return err;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Sys("open", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno and hide the reason the write failed.
      int e = errno;
      ::close(fd);
      return Sys("write", path, e);
    }
    // write may accept fewer bytes than offered; the loop resumes behind the part already taken.
    done += n;
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return Sys("close", path, errno);
  return {};
}

// Writes size bytes of deterministic, incompressible content.
base::Error WriteFiller(const std::string& path, uint64_t size, uint64_t seed) {
  if (auto err = MkdirAll(fs::path(path).parent_path().string())) return err;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Sys("open", path, errno);
  // At most 1 MiB is held at a time, whatever the file size. With size 0 the loop below is skipped
  // and an empty file remains.
  std::string buf(std::min<uint64_t>(size, 1 << 20), '\0');
  // The added 1 keeps seed 0 from starting at state 0, from which the xorshift steps below could
  // never leave.
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  uint64_t left = size;
  while (left > 0) {
    size_t n = std::min<uint64_t>(left, buf.size());
    for (size_t i = 0; i + 8 <= n; i += 8) {
      // The state carries over from one buffer to the next, so a file larger than the buffer does
      // not repeat its first block.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(buf.data() + i, &x, 8);
    }
    // Fills the tail that is too short for a whole 8-byte word: with n = 1003, bytes 1000 to 1002.
    for (size_t i = n & ~size_t{7}; i < n; ++i) buf[i] = static_cast<char>(i);
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd, buf.data() + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return Sys("write", path, e);
      }
      done += w;
    }
    left -= n;
  }
  if (::close(fd) != 0) return Sys("close", path, errno);
  return {};
}

// The target is stored as given and is not checked. A relative one resolves from the link's own
// folder, not from the working directory. An existing entry at link makes the call fail.
base::Error Symlink(const std::string& target, const std::string& link) {
  if (auto err = MkdirAll(fs::path(link).parent_path().string())) return err;
  if (::symlink(target.c_str(), link.c_str()) != 0) return Sys("symlink", link, errno);
  return {};
}

base::Error WriteBundle(const std::string& root, const std::string& bundle, const InstallPlan& s,
                        const std::string& exe, const std::string& scripts) {
  std::string contents = root + "/" + bundle + "/Contents";
  std::string exe_path = contents + "/MacOS/dontstarve_steam";
  if (s.executable_link) {
    if (auto err = WriteFile(contents + "/MacOS/dontstarve_steam.bin", exe, 0755)) return err;
    // The target is a bare name, so it resolves inside the same MacOS folder and stays valid when
    // the bundle is copied or moved.
    if (auto err = Symlink("dontstarve_steam.bin", exe_path)) return err;
  } else if (auto err = WriteFile(exe_path, exe, 0755)) {
    return err;
  }
  if (auto err = WriteFile(contents + "/data/databundles/scripts.zip", scripts)) return err;
  if (auto err = WriteFile(contents + "/data/databundles/images.zip", std::string(4096, 'i'))) {
    return err;
  }
  return WriteFile(
      contents + "/Info.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleExecutable</key><string>dontstarve_steam</string></dict></plist>\n");
}

base::Error WriteMods(const std::string& dir, const InstallPlan& s) {
  if (auto err = MkdirAll(dir)) return err;
  // An empty string still writes an empty file; only nullopt leaves it out.
  if (s.modsettings) {
    if (auto err = WriteFile(dir + "/modsettings.lua", *s.modsettings)) return err;
  }
  if (s.reserved_mod_folder) {
    if (auto err = WriteFile(dir + "/pellmora_host_connector/modinfo.lua", "name = \"x\"\n")) {
      return err;
    }
  }
  return WriteFile(dir + "/workshop-1234/modinfo.lua", "name = \"Some Mod\"\n");
}

}  // namespace

base::Error Generate(const InstallPlan& s, const std::string& root) {
  if (auto err = MkdirAll(root)) return err;
  std::string exe = BuildMachO(s.executable);
  std::string scripts = BuildScripts(s.scripts);
  if (auto err = WriteBundle(root, s.bundle, s, exe, scripts)) return err;
  // Extra bundles receive the same executable and archive bytes as the main one; a mod folder
  // inside a bundle is made for the main bundle only.
  for (const std::string& b : s.extra_bundles) {
    if (auto err = WriteBundle(root, b, s, exe, scripts)) return err;
  }
  if (s.version) {
    if (auto err = WriteFile(root + "/version.txt", *s.version)) return err;
  }
  for (const std::string& d : s.dedicated) {
    if (!d.empty() && d.back() == '/') {
      if (auto err = MkdirAll(root + "/" + d)) return err;
    } else if (auto err =
                   WriteFile(root + "/" + d, "#!/bin/sh\n# dedicated server stand-in\n", 0755)) {
      return err;
    }
  }
  std::string bundle_mods = root + "/" + s.bundle + "/Contents/mods";
  switch (s.mods) {
    case ModsLayout::kRoot:
      if (auto err = WriteMods(root + "/mods", s)) return err;
      break;
    case ModsLayout::kBundle:
      if (auto err = WriteMods(bundle_mods, s)) return err;
      break;
    case ModsLayout::kBundleLinkToRoot: {
      if (auto err = WriteMods(root + "/mods", s)) return err;
      std::string up;
      // Climbs one level for each path part between root and the link.
      // "dontstarve_steam.app/Contents" has two parts, so the link reads "../../mods"; a bundle in
      // a subfolder gets a longer climb.
      for (const auto& part : fs::path(s.bundle + "/Contents")) {
        if (!part.empty()) up += "../";
      }
      if (auto err = Symlink(up + "mods", bundle_mods)) return err;
      break;
    }
    case ModsLayout::kBoth:
      if (auto err = WriteMods(root + "/mods", s)) return err;
      if (auto err = WriteMods(bundle_mods, s)) return err;
      break;
    case ModsLayout::kRootLinkOutside: {
      // Lies beside root, not beneath it: root "/tmp/g" gives "/tmp/g.outside-mods".
      std::string outside = root + ".outside-mods";
      if (auto err = WriteMods(outside, s)) return err;
      if (auto err = Symlink(outside, root + "/mods")) return err;
      break;
    }
    case ModsLayout::kNone:
      break;
  }
  if (s.cached_mods) {
    if (auto err = WriteFile(root + "/cached_mods/workshop-1234/modmain.lua", "-- cached\n")) {
      return err;
    }
    if (auto err = WriteFile(root + "/cached_mod_manifests/workshop-1234.json", "{}\n")) {
      return err;
    }
  }
  for (int i = 0; i < s.filler_files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/data/filler/file_%05d.bin", i);
    // The seed differs per file, so equally sized filler files have different content while each
    // run produces the same bytes.
    if (auto err = WriteFiller(root + name, s.filler_bytes, i + 1)) return err;
  }
  if (s.internal_link) {
    // With filler_files 0 nothing has made this folder yet, and the link would dangle.
    if (auto err = MkdirAll(root + "/data/filler")) return err;
    if (auto err = Symlink("filler", root + "/data/current")) return err;
  }
  return {};
}

int SessionFolders(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  // With the error_code overload a folder that cannot be opened yields the end iterator instead of
  // an exception, so the count stays 0.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with("session-")) n++;
  }
  return n;
}

}  // namespace pellmora::gamefixture
