/*
 * Turns a Manifest into indented JSON text and back; writing refuses to replace an existing file,
 * and reading caps the size before decoding.
 */
#include "internal/client/gamecopy/manifest.h"

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/client/gamecopy/fsutil.h"

namespace pellmora::gamecopy {
namespace {

// Far above any real manifest; bounds what a tampered copy can make us read.
constexpr size_t kMaxManifest = 4 << 20;

}  // namespace

std::string ManifestText(const Manifest& m) { return base::EncodeJsonIndent(m); }

base::Error WriteManifest(const std::string& dir, const Manifest& m) {
  return base::WriteFileExclusive(JoinPath(dir, kManifestName), ManifestText(m), 0600);
}

base::Result<Manifest> ReadManifest(const std::string& path) {
  // Asking for one byte past the cap tells a file of exactly 4194304 bytes, which is accepted,
  // from a longer one, which is refused.
  auto text = base::ReadFileUpTo(path, kMaxManifest + 1);
  if (!text.ok()) return text.error();
  if (text->size() > kMaxManifest) {
    return base::Errorf("%s: manifest exceeds %d bytes", path, kMaxManifest);
  }
  Manifest m;
  if (auto err = base::DecodeJson(*text, &m)) return err;
  return m;
}

}  // namespace pellmora::gamecopy
