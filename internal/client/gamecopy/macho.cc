/*
 * Replaces the two port strings inside a Mach-O executable after proving that the executable has
 * the expected structure. PatchMachO checks the ports, has MachSlices split the file, and runs
 * PatchMachSlice on each slice in turn. That step parses the load commands, finds the literals in
 * the C-string section and requires machine code that refers to all of them close together.
 * Offsets stay relative to the slice until the patches are built, where the slice start is added.
 * The output bytes are written last, so a failing slice leaves no half-patched result.
 */
#include "internal/client/gamecopy/macho.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

#include "internal/client/gamecopy/errors.h"

namespace pellmora::gamecopy {
namespace {

constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kLcSegment64 = 0x19;
constexpr uint32_t kFileTypeExecute = 2;
constexpr uint32_t kSectionCStringLiterals = 2;
constexpr uint32_t kAttrPureInstructions = 0x80000000;
// Largest distance in code bytes between the first and last reference of a cluster. The limit is
// inclusive: 2048 passes and 2049 does not.
constexpr uint64_t kClusterWindow = 2048;
constexpr size_t kMaxUniversalEntries = 8;

// Bounds-checked reads of fixed-width fields.
class Reader {
 public:
  Reader(std::string_view data, bool big_endian) : data_(data), be_(big_endian) {}
  bool Has(uint64_t off, uint64_t n) const {
    // Comparing off first keeps the subtraction from going below zero, and off + n is never
    // formed, so huge values cannot wrap around.
    return off <= data_.size() && n <= data_.size() - off;
  }
  // Does no bounds check itself: the caller must have established that off + width lies inside the
  // data. The bytes 01 02 with width 2 give 0x0102 big-endian and 0x0201 little-endian.
  uint64_t Get(uint64_t off, int width) const {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
      uint64_t b = static_cast<unsigned char>(data_[off + i]);
      v |= be_ ? b << (8 * (width - 1 - i)) : b << (8 * i);
    }
    return v;
  }
  uint32_t U32(uint64_t off) const { return static_cast<uint32_t>(Get(off, 4)); }
  uint64_t U64(uint64_t off) const { return Get(off, 8); }
  std::string Name(uint64_t off) const {
    std::string_view raw = data_.substr(off, 16);
    // A name that fills all 16 bytes has no NUL; find then returns npos and substr keeps the whole
    // field.
    return std::string(raw.substr(0, raw.find('\0')));
  }

 private:
  std::string_view data_;
  bool be_;
};

// Values exactly as the file states them. Parsing does not compare them with the file size;
// SectionMaps relates them to the sections.
struct Segment {
  std::string name;
  uint64_t vmaddr, vmsize, fileoff, filesize;
  uint32_t initprot;
};

struct Section {
  std::string name, segment;
  uint64_t addr, size;
  uint32_t offset, flags;
};

struct MachFile {
  bool big_endian;
  uint32_t magic, cpu, file_type;
  std::vector<Segment> segments;
  std::vector<Section> sections;
};

// Parses the 64-bit header, load commands, segments and sections; nullopt on any malformed or
// out-of-bounds structure.
std::optional<MachFile> ParseMach(std::string_view data) {
  // The 64-bit header takes 32 bytes, so the fixed header reads below stay in bounds.
  if (data.size() < 32) return std::nullopt;
  MachFile f;
  // The magic is tried in both byte orders, and the order that matches is used for the remaining
  // fields.
  uint32_t magic_be = Reader(data, true).U32(0);
  if (magic_be == kMagic64) {
    f.big_endian = true;
  } else if (Reader(data, false).U32(0) == kMagic64) {
    f.big_endian = false;
  } else {
    return std::nullopt;
  }
  Reader r(data, f.big_endian);
  f.magic = kMagic64;
  f.cpu = r.U32(4);
  f.file_type = r.U32(12);
  uint64_t ncmds = r.U32(16);
  uint64_t sizeofcmds = r.U32(20);
  constexpr uint64_t kCmdStart = 32;
  // Once this holds, end lies inside the data, and the loop needs to compare only with end.
  if (!r.Has(kCmdStart, sizeofcmds)) return std::nullopt;
  // A command takes at least 8 bytes, so a larger count cannot fit. This also bounds the loop
  // before it starts.
  if (ncmds > sizeofcmds / 8) return std::nullopt;
  uint64_t end = kCmdStart + sizeofcmds;
  uint64_t off = kCmdStart;
  for (uint64_t i = 0; i < ncmds; ++i) {
    if (end - off < 8) return std::nullopt;
    uint32_t cmd = r.U32(off);
    uint64_t cmdsize = r.U32(off + 4);
    // A size below 8 would not even cover the command's own header, and zero would keep off in
    // place. The upper limit keeps off <= end, on which the subtraction above relies.
    if (cmdsize < 8 || cmdsize > end - off) return std::nullopt;
    if (cmd == kLcSegment64) {
      if (cmdsize < 72) return std::nullopt;
      Segment seg{r.Name(off + 8), r.U64(off + 24), r.U64(off + 32),
                  r.U64(off + 40), r.U64(off + 48), r.U32(off + 60)};
      uint64_t nsects = r.U32(off + 64);
      // Section records of 80 bytes follow the 72-byte segment command. Dividing avoids a product
      // of untrusted numbers: a cmdsize of 232 has room for (232 - 72) / 80 = 2 sections.
      if (nsects > (cmdsize - 72) / 80) return std::nullopt;
      for (uint64_t k = 0; k < nsects; ++k) {
        uint64_t s = off + 72 + k * 80;
        f.sections.push_back(Section{r.Name(s), r.Name(s + 16), r.U64(s + 32), r.U64(s + 40),
                                     r.U32(s + 48), r.U32(s + 64)});
      }
      f.segments.push_back(std::move(seg));
    }
    off += cmdsize;
  }
  return f;
}

// True when the section lies where its declared segment maps it.
bool SectionMaps(const MachFile& f, const Section& s) {
  const Segment* decide = nullptr;
  for (const Segment& seg : f.segments) {
    // With several segments of the same name, the last one starting at or before the section
    // decides. The fileoff condition also keeps the subtraction below from going negative.
    if (seg.name == s.segment && seg.fileoff <= s.offset) decide = &seg;
  }
  if (!decide) return false;
  uint64_t d = s.offset - decide->fileoff;
  if (d > decide->filesize || s.size > decide->filesize - d) return false;
  if (d > decide->vmsize || s.size > decide->vmsize - d) return false;
  if (decide->vmaddr > std::numeric_limits<uint64_t>::max() - d) return false;
  // File distance and address distance must agree: with fileoff 0 and vmaddr 0x100000000, a
  // section at offset 0x4000 must have address 0x100004000.
  return s.addr == decide->vmaddr + d;
}

// The last segment of that name decides. Bit 1 of initprot (read) must be set and bit 2 (write)
// clear; an unknown name gives false.
bool SegmentReadOnly(const MachFile& f, const std::string& name) {
  const Segment* last = nullptr;
  for (const Segment& seg : f.segments) {
    if (seg.name == name) last = &seg;
  }
  return last && (last->initprot & 1) && !(last->initprot & 2);
}

// Flips the sign bit and subtracts it again. For 21 bits, 0x1FFFFF becomes 0x0FFFFF, and minus
// 0x100000 that is -1. bits must lie between 1 and 63, since a shift by 64 is undefined.
int64_t SignExtend(uint64_t v, int bits) {
  uint64_t m = uint64_t{1} << (bits - 1);
  v &= (uint64_t{1} << bits) - 1;
  return static_cast<int64_t>((v ^ m) - m);
}

uint32_t Le32(std::string_view d, uint64_t off) { return Reader(d, false).U32(off); }

}  // namespace

const std::vector<std::string>& HostConfigLiterals() {
  static const std::vector<std::string> kLiterals = {"10999", "10998", "server_port", "is_master"};
  return kLiterals;
}

base::Error BadMach(std::string_view reason) {
  return base::Errorf("%w: Mach-O %s", ErrUnsupportedBuild, reason);
}

base::Result<std::vector<MachSlice>> MachSlices(std::string_view data) {
  if (data.size() < 8) return BadMach("header truncated");
  // Read big-endian whatever the file's order, so a header stored little-endian shows up as the
  // byte-swapped constant.
  uint32_t magic = Reader(data, true).U32(0);
  bool fat64;
  bool big_endian;
  switch (magic) {
    case 0xCAFEBABE:
      fat64 = false, big_endian = true;
      break;
    case 0xCAFEBABF:
      fat64 = true, big_endian = true;
      break;
    case 0xBEBAFECA:
      fat64 = false, big_endian = false;
      break;
    case 0xBFBAFECA:
      fat64 = true, big_endian = false;
      break;
    case 0xFEEDFACF:
    case 0xCFFAEDFE:
      // A thin file is one slice covering the whole input; its header is checked later by
      // ParseMach.
      return std::vector<MachSlice>{{0, data.size()}};
    default:
      return BadMach("unsupported magic");
  }
  Reader r(data, big_endian);
  uint64_t n = r.U32(4);
  uint64_t entry_size = fat64 ? 32 : 20;
  // The count is limited before it is multiplied, so the header needs at most 8 + 8 * 32 = 264
  // bytes.
  if (n < 1 || n > kMaxUniversalEntries || data.size() < 8 + n * entry_size) {
    return BadMach("invalid universal header");
  }
  uint64_t header_end = 8 + n * entry_size;
  uint64_t len = data.size();
  std::vector<MachSlice> slices;
  std::vector<uint32_t> cpus;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t e = 8 + i * entry_size;
    uint32_t cpu = r.U32(e);
    uint64_t offset, size, align;
    if (fat64) {
      offset = r.U64(e + 8), size = r.U64(e + 16), align = r.U32(e + 24);
    } else {
      offset = r.U32(e + 8), size = r.U32(e + 12), align = r.U32(e + 16);
    }
    if ((cpu != kCpuTypeX86_64 && cpu != kCpuTypeArm64) ||
        std::find(cpus.begin(), cpus.end(), cpu) != cpus.end()) {
      return BadMach("unsupported or duplicate architecture");
    }
    cpus.push_back(cpu);
    // The order matters: offset > len guards len - offset, and align > 30 guards the shift. An
    // exponent of 12 requires an offset divisible by 4096.
    if (size < 32 || offset < header_end || offset > len || size > len - offset || align > 30 ||
        offset % (uint64_t{1} << align) != 0) {
      return BadMach("invalid universal slice bounds");
    }
    uint64_t end = offset + size;
    for (const MachSlice& s : slices) {
      // The ranges are half-open, so slices that merely touch do not overlap.
      if (offset < s.end && s.start < end) return BadMach("overlapping universal slices");
    }
    std::string_view slice = data.substr(offset, size);
    if (slice.substr(0, 4) != std::string_view("\xCF\xFA\xED\xFE", 4) || Le32(slice, 4) != cpu) {
      return BadMach("universal architecture does not match slice");
    }
    slices.push_back({offset, end});
  }
  return slices;
}

std::vector<CodeReference> NativeReferences(std::string_view code, uint64_t address, uint32_t cpu,
                                            const std::map<uint64_t, std::string>& literals) {
  std::vector<CodeReference> refs;
  auto hit = [&](uint64_t target, uint64_t p) {
    // Drops targets with the top bit set, which is where a displacement reaching below address 0
    // ends up after wrapping.
    if (static_cast<int64_t>(target) < 0) return;
    auto it = literals.find(target);
    if (it != literals.end()) refs.push_back({p, it->second});
  };
  const uint64_t size = code.size();
  if (cpu == kCpuTypeX86_64) {
    // x86-64 instructions vary in length, so each byte is tried as a start. A chance match counts
    // only if its target is exactly a literal's address.
    for (uint64_t p = 0; p + 7 <= size; ++p) {
      auto b0 = static_cast<unsigned char>(code[p]);
      // Matches a REX.W prefix, the LEA opcode and a ModRM byte for RIP-relative addressing. The
      // mask 0xC7 leaves out the destination register, so it may be any.
      if (b0 < 0x48 || b0 > 0x4F || static_cast<unsigned char>(code[p + 1]) != 0x8D ||
          (static_cast<unsigned char>(code[p + 2]) & 0xC7) != 0x05) {
        continue;
      }
      int64_t disp = static_cast<int32_t>(Le32(code, p + 3));
      // The displacement counts from the end of the 7-byte instruction: address 0x1000, p 0 and
      // displacement 0x10 give 0x1017.
      hit(address + p + 7 + static_cast<uint64_t>(disp), p);
    }
  } else if (cpu == kCpuTypeArm64) {
    for (uint64_t p = 0; p + 4 <= size; p += 4) {
      uint32_t w = Le32(code, p);
      if ((w & 0x9F000000) != 0x90000000) continue;
      if (p + 8 > size) continue;
      // ADRP splits its 21-bit page count: the upper 19 bits sit at bit 5, the lower 2 at bit 29.
      uint64_t imm = (((w >> 5) & 0x7FFFF) << 2) | ((w >> 29) & 3);
      uint64_t page =
          ((address + p) & ~uint64_t{0xFFF}) + static_cast<uint64_t>(SignExtend(imm, 21)) * 4096;
      uint32_t reg = w & 0x1F;
      uint32_t v = Le32(code, p + 4);
      // The next word must be a 64-bit ADD immediate reading the register ADRP wrote. The mask
      // leaves out bit 22, the shift flag handled below; pairs with other instructions between
      // them are not recognized.
      if ((v & 0xFF800000) != 0x91000000 || ((v >> 5) & 0x1F) != reg) continue;
      uint64_t imm12 = (v >> 10) & 0xFFF;
      if (v & (1u << 22)) imm12 <<= 12;
      hit(page + imm12, p);
    }
  }
  return refs;
}

// Takes refs by value because it sorts them. literals must hold no duplicates, as the number of
// distinct keys is compared with its size.
bool ReferencesCluster(std::vector<CodeReference> refs, const std::vector<std::string>& literals,
                       uint64_t window) {
  std::stable_sort(refs.begin(), refs.end(), [](const CodeReference& a, const CodeReference& b) {
    return a.position < b.position;
  });
  // Sliding window: for each start i, references i..j-1 lie within window bytes of i.
  std::unordered_map<std::string, size_t> counts;
  size_t distinct = 0;
  auto wanted = [&](const std::string& key) {
    return std::find(literals.begin(), literals.end(), key) != literals.end();
  };
  size_t j = 0;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (j < i) j = i;
    while (j < refs.size() && refs[j].position - refs[i].position <= window) {
      // counts holds the copies of a key inside the window; distinct changes only when a count
      // leaves or returns to zero, so repeated references to one literal do not add up.
      if (wanted(refs[j].key) && counts[refs[j].key]++ == 0) ++distinct;
      ++j;
    }
    if (distinct == literals.size()) return true;
    if (j > i && wanted(refs[i].key) && --counts[refs[i].key] == 0) --distinct;
  }
  return false;
}

base::Result<std::vector<Patch>> PatchMachSlice(std::string_view slice, uint64_t start,
                                                const std::vector<uint16_t>& ports) {
  std::optional<MachFile> f = ParseMach(slice);
  if (!f) return BadMach("cannot parse executable");
  if (f->magic != kMagic64 || f->file_type != kFileTypeExecute || f->big_endian ||
      (f->cpu != kCpuTypeX86_64 && f->cpu != kCpuTypeArm64)) {
    return BadMach("requires a little-endian AMD64 or ARM64 executable");
  }
  const std::vector<std::string>& keys = HostConfigLiterals();
  std::map<std::string, std::vector<LiteralLocation>> found;
  const Section* text = nullptr;
  for (const Section& s : f->sections) {
    if (s.segment != "__TEXT" || (s.name != "__cstring" && s.name != "__text")) continue;
    if (!SectionMaps(*f, s)) return BadMach("section does not map into its declared segment");
    // SectionMaps compared the section with its declared segment, which may itself reach past the
    // real bytes. This check makes the substr calls below exact.
    if (s.size > slice.size() || s.offset > slice.size() - s.size) {
      return BadMach("section exceeds slice");
    }
    if (s.name == "__text") {
      if (text) return BadMach("duplicate code section");
      text = &s;
      continue;
    }
    if ((s.flags & 0xFF) != kSectionCStringLiterals) continue;
    bool read_only = SegmentReadOnly(*f, s.segment);
    std::string_view bytes = slice.substr(s.offset, s.size);
    size_t pos = 0;
    while (pos < bytes.size()) {
      size_t zero = bytes.find('\0', pos);
      // A tail without a terminating NUL is not taken as a string.
      if (zero == std::string_view::npos) break;
      std::string_view str = bytes.substr(pos, zero - pos);
      // Whole strings are compared, so 10999 inside a longer string does not count.
      if (std::find(keys.begin(), keys.end(), str) != keys.end()) {
        found[std::string(str)].push_back({s.offset + pos, s.addr + pos, read_only});
      }
      pos = zero + 1;
    }
  }
  if (!text || text->size == 0 || !(text->flags & kAttrPureInstructions)) {
    return BadMach("native instruction section missing");
  }
  std::map<uint64_t, std::string> by_address;
  for (const std::string& key : keys) {
    const auto& locs = found[key];
    // A missing literal has an empty list here, created by the lookup, and fails like a duplicated
    // one.
    if (locs.size() != 1 || !locs[0].read_only) {
      return BadMach("host configuration literals must be unique and read-only");
    }
    by_address[locs[0].address] = key;
  }
  std::vector<CodeReference> refs =
      NativeReferences(slice.substr(text->offset, text->size), text->addr, f->cpu, by_address);
  if (!ReferencesCluster(std::move(refs), keys, kClusterWindow)) {
    return BadMach("no proven native host-configuration reference cluster");
  }
  std::string arch = f->cpu == kCpuTypeArm64 ? "darwin-arm64" : "darwin-amd64";
  // ports must already have passed ValidPorts: two entries are read, and five-digit values are
  // needed to cover the five-character literals exactly.
  return std::vector<Patch>{
      {start + found["10999"][0].offset, "10999", std::to_string(ports[0]), arch},
      {start + found["10998"][0].offset, "10998", std::to_string(ports[1]), arch},
  };
}

std::string ApplyPatches(std::string_view data, const std::vector<Patch>& patches) {
  std::string out(data);
  // Removes as many bytes as it inserts, so the size and later offsets stay the same.
  for (const Patch& p : patches) out.replace(p.offset, p.replacement.size(), p.replacement);
  return out;
}

base::Result<PatchedExecutable> PatchMachO(std::string_view executable,
                                           const std::vector<uint16_t>& ports) {
  // Comes before any parsing, so port errors are returned without the build error around them.
  if (auto err = ValidPorts(ports)) return err;
  auto slices = MachSlices(executable);
  if (!slices.ok()) return slices.error();
  PatchedExecutable out;
  for (const MachSlice& s : *slices) {
    auto patches = PatchMachSlice(executable.substr(s.start, s.end - s.start), s.start, ports);
    if (!patches.ok()) return patches.error();
    out.patches.insert(out.patches.end(), patches->begin(), patches->end());
  }
  out.bytes = ApplyPatches(executable, out.patches);
  return out;
}

}  // namespace pellmora::gamecopy
