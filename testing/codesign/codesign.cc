// Stand-in for macOS's codesign, for systems without it. It accepts exactly the two invocations
// the client makes and fails loudly on anything else:
//
//   codesign --force --sign - --timestamp=none --preserve-metadata=identifier,entitlements,flags B
//   codesign --verify --deep --strict B
//
// Signing rewrites every file of B/Contents/MacOS: it appends (or replaces) a signature trailer
// holding the SHA-256 of the bytes before it, as the real tool rewrites the signature area of an
// executable. It then writes B/Contents/_CodeSignature/CodeResources with the hash of every other
// file of the bundle. Verifying checks both, so anything changed after signing is caught, and a
// hash taken before signing differs from the signed bytes.
//
// For tests, two environment variables act during signing:
//   PELLMORA_CODESIGN_STANDIN_TOUCH=<path>  appends one byte to <path> (an update racing the copy)
//   PELLMORA_CODESIGN_STANDIN_FAIL=<text>   prints <text> and fails with status 1
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "internal/base/crypto.h"

namespace {

namespace fs = std::filesystem;

const std::string kMarker = std::string("\0PELLMORA-ADHOC-SIGNATURE:", 26);
constexpr size_t kTrailer = 26 + 64 + 1;

bool Read(const fs::path& p, std::string* out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool Write(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

// The content without a trailer, and whether a valid trailer was present.
std::string Unsigned(const std::string& data, bool* valid) {
  *valid = false;
  if (data.size() < kTrailer || data.compare(data.size() - kTrailer, 26, kMarker) != 0) {
    return data;
  }
  std::string body = data.substr(0, data.size() - kTrailer);
  *valid = data.compare(data.size() - kTrailer + 26, 64, pellmora::base::Sha256Hex(body)) == 0;
  return body;
}

std::map<std::string, std::string> ResourceHashes(const fs::path& bundle, bool* ok) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(bundle, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    std::string rel = fs::relative(it->path(), bundle).string();
    if (rel.rfind("Contents/_CodeSignature/", 0) == 0 || rel.rfind("Contents/MacOS/", 0) == 0) {
      continue;
    }
    std::string data;
    if (!Read(it->path(), &data)) *ok = false;
    out[rel] = pellmora::base::Sha256Hex(data);
  }
  if (ec) *ok = false;
  return out;
}

std::string ResourcesText(const std::map<std::string, std::string>& hashes) {
  std::string text;
  for (const auto& [rel, hash] : hashes) text += hash + "  " + rel + "\n";
  return text;
}

int Fail(const std::string& bundle, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", bundle.c_str(), why.c_str());
  return 1;
}

int Sign(const fs::path& bundle) {
  if (const char* fail = std::getenv("PELLMORA_CODESIGN_STANDIN_FAIL")) {
    std::fprintf(stderr, "%s\n", fail);
    return 1;
  }
  if (const char* touch = std::getenv("PELLMORA_CODESIGN_STANDIN_TOUCH")) {
    std::ofstream(touch, std::ios::binary | std::ios::app) << '\n';
  }
  fs::path macos = bundle / "Contents" / "MacOS";
  std::error_code ec;
  if (!fs::is_directory(macos, ec)) return Fail(bundle.string(), "bundle format unrecognized");
  for (const auto& e : fs::directory_iterator(macos, ec)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    std::string data;
    if (!Read(e.path(), &data)) return Fail(e.path().string(), "cannot read");
    bool valid;
    std::string body = Unsigned(data, &valid);
    if (!Write(e.path(), body + kMarker + pellmora::base::Sha256Hex(body) + "\n")) {
      return Fail(e.path().string(), "cannot write");
    }
  }
  bool ok = true;
  auto hashes = ResourceHashes(bundle, &ok);
  fs::create_directories(bundle / "Contents" / "_CodeSignature", ec);
  if (!ok || ec ||
      !Write(bundle / "Contents" / "_CodeSignature" / "CodeResources", ResourcesText(hashes))) {
    return Fail(bundle.string(), "cannot write code resources");
  }
  std::printf("%s: replacing existing signature\n", bundle.string().c_str());
  return 0;
}

int Verify(const fs::path& bundle) {
  std::error_code ec;
  fs::path macos = bundle / "Contents" / "MacOS";
  bool any = false;
  for (const auto& e : fs::directory_iterator(macos, ec)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    std::string data;
    bool valid = false;
    if (!Read(e.path(), &data) || (Unsigned(data, &valid), !valid)) {
      return Fail(bundle.string(), "invalid signature (code or signature have been modified)");
    }
    any = true;
  }
  if (ec || !any) return Fail(bundle.string(), "code object is not signed at all");
  std::string recorded;
  bool ok = true;
  auto hashes = ResourceHashes(bundle, &ok);
  if (!Read(bundle / "Contents" / "_CodeSignature" / "CodeResources", &recorded) || !ok ||
      recorded != ResourcesText(hashes)) {
    return Fail(bundle.string(), "a sealed resource is missing or invalid");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::vector<std::string> sign = {"--force", "--sign", "-", "--timestamp=none",
                                         "--preserve-metadata=identifier,entitlements,flags"};
  const std::vector<std::string> verify = {"--verify", "--deep", "--strict"};
  if (args.size() == sign.size() + 1 && std::equal(sign.begin(), sign.end(), args.begin())) {
    return Sign(args.back());
  }
  if (args.size() == verify.size() + 1 && std::equal(verify.begin(), verify.end(), args.begin())) {
    return Verify(args.back());
  }
  std::string joined;
  for (const std::string& a : args) joined += " " + a;
  std::fprintf(stderr, "codesign stand-in: unexpected arguments:%s\n", joined.c_str());
  return 2;
}
