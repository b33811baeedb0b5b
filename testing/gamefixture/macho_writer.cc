// Writes small Mach-O files shaped like the game executable.
#include <cstring>
#include <fstream>
#include <iterator>

#include "testing/gamefixture/gamefixture.h"

namespace pellmora::gamefixture {
namespace {

// Assembles Mach-O bytes in memory and reads the room ports back out of such bytes. BuildSlice
// makes each slice on its own: string table first, since its size and positions decide the section
// headers, then load commands, then code that refers to the strings. BuildMachO joins the slices
// behind a universal header and turns slice-relative offsets into file offsets. ReadRoomPorts
// relies on the order in which BuildSlice adds its strings, so the two must change together.
constexpr uint64_t kTextBase = 0x100000000;
constexpr uint32_t kLcSegment64 = 0x19;
constexpr uint32_t kSegmentCmdSize = 72;
constexpr uint32_t kSectionSize = 80;
// Leaves room for the header and load commands, which take at most 32 + 72 + 72 + 3 * 80 = 416
// bytes with three sections. Further sections must still end below this offset, or the code would
// overwrite them.
constexpr uint64_t kCodeOffset = 0x400;

// Multiples of a stay as they are; RoundUp(9217, 16) is 9232. a must not be 0.
uint64_t RoundUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Writes fixed-width fields in one byte order at absolute offsets, growing the string with zeros
// when a field ends beyond it. It holds a pointer to the string, not to its bytes, so the string
// may be resized between calls but must outlive the writer.
class Writer {
 public:
  Writer(std::string* out, bool big_endian) : out_(out), be_(big_endian) {}
  void Put(uint64_t off, uint64_t v, int width) {
    if (out_->size() < off + width) out_->resize(off + width, '\0');
    for (int i = 0; i < width; ++i) {
      // For value 0x0102 and width 4, big-endian gives 00 00 01 02 and little-endian 02 01 00 00.
      // Bits above the width are dropped.
      int shift = be_ ? (width - 1 - i) * 8 : i * 8;
      (*out_)[off + i] = static_cast<char>((v >> shift) & 0xFF);
    }
  }
  void Put32(uint64_t off, uint64_t v) { Put(off, v, 4); }
  void Put64(uint64_t off, uint64_t v) { Put(off, v, 8); }
  // Name fields are 16 bytes: longer names are cut, and a 16-character name has no terminator.
  // Shorter names rely on the remaining bytes already being zero.
  void Name(uint64_t off, std::string_view name) {
    if (out_->size() < off + 16) out_->resize(off + 16, '\0');
    std::memcpy(out_->data() + off, name.data(), std::min<size_t>(name.size(), 16));
  }

 private:
  std::string* out_;
  bool be_;
};

// offset is counted from the slice's start, while addr is a virtual address kept separately so
// that a plan can make the two disagree.
struct Section {
  std::string name;
  uint64_t offset;
  uint64_t size;
  uint64_t addr;
  uint32_t flags;
};

// One slice; returns its bytes and the offsets of the two port literals within it.
std::string BuildSlice(const SlicePlan& s, uint64_t* master_off, uint64_t* caves_off) {
  // String table: names and the port literals in the documented order.
  std::string cstr;
  std::vector<std::pair<std::string, uint64_t>> strings;  // literal -> position of first copy
  // Returns where the string starts, relative to the table, and ends it with a zero byte.
  auto add = [&](std::string_view text) {
    uint64_t pos = cstr.size();
    cstr.append(text);
    cstr.push_back('\0');
    return pos;
  };
  add("Pellmora stand-in game");
  add("%s:%d");
  // The master port must be the very next string, because ReadRoomPorts looks for the digits
  // directly behind this key.
  uint64_t server_port = add("server_port");
  uint64_t master = 0;
  bool has_master = false;
  if (s.master_only_inside_longer) {
    // Skips "port" to point at the digits. has_master stays false, so the layout reports no master
    // string.
    master = add("port10999") + 4;
  } else {
    for (int i = 0; i < s.master_copies; ++i) {
      uint64_t p = add("10999");
      if (i == 0) master = p, has_master = true;
      // Separates repeated copies, so two copies give "10999", "cluster", "10999"; only the first
      // position is recorded.
      if (i + 1 < s.master_copies) add("cluster");
    }
  }
  uint64_t is_master = add("is_master");
  uint64_t caves = add("10998");
  // Begins with the port's digits but continues with a space, so it is not a whole "10999" string.
  add("10999 is the default master port");
  add("shard_name");

  uint64_t code_size = s.code_size;
  uint64_t cstring_off = RoundUp(kCodeOffset + code_size, 16);
  uint64_t total = RoundUp(cstring_off + cstr.size(), 16);

  std::vector<Section> sections;
  if (s.has_text) {
    uint32_t flags = 0x00000400 | (s.pure_instructions ? 0x80000000u : 0);
    sections.push_back({"__text", kCodeOffset, code_size, kTextBase + kCodeOffset, flags});
    // The second header describes the same bytes as the first; no code is added.
    if (s.duplicate_text) sections.push_back(sections.back());
  }
  // Only the address moves, not the file offset. The references below are computed from this
  // address and so follow the shift.
  uint64_t cstring_addr = kTextBase + cstring_off + (s.misplaced_cstring ? 0x10 : 0);
  sections.push_back({"__cstring", cstring_off, cstr.size(), cstring_addr, s.cstring_type});

  std::string out(total, '\0');
  std::memcpy(out.data() + cstring_off, cstr.data(), cstr.size());
  Writer w(&out, s.big_endian);
  uint32_t text_cmd_size = kSegmentCmdSize + kSectionSize * sections.size();
  w.Put32(0, 0xFEEDFACF);
  w.Put32(4, s.cpu);
  w.Put32(8, s.cpu == kCpuX86_64 ? 3 : 0);
  w.Put32(12, s.file_type);
  w.Put32(16, 2);
  // Total size of both load commands; with two sections it is 72 + (72 + 2 * 80) = 304. It must
  // grow with any command added.
  w.Put32(20, kSegmentCmdSize + text_cmd_size);
  w.Put32(24, 0x00200085);
  // __PAGEZERO
  uint64_t lc = 32;
  w.Put32(lc, kLcSegment64);
  w.Put32(lc + 4, kSegmentCmdSize);
  w.Name(lc + 8, "__PAGEZERO");
  w.Put64(lc + 24, 0);
  w.Put64(lc + 32, kTextBase);
  lc += kSegmentCmdSize;
  // __TEXT
  w.Put32(lc, kLcSegment64);
  w.Put32(lc + 4, text_cmd_size);
  w.Name(lc + 8, "__TEXT");
  w.Put64(lc + 24, kTextBase);
  w.Put64(lc + 32, RoundUp(total, 0x4000));
  w.Put64(lc + 40, 0);
  w.Put64(lc + 48, total);
  w.Put32(lc + 56, 7);
  // Protection bits are read 1, write 2 and execute 4: 5 is read and execute, 7 adds write.
  w.Put32(lc + 60, s.writable_text ? 7 : 5);
  w.Put32(lc + 64, sections.size());
  uint64_t sec = lc + kSegmentCmdSize;
  for (const Section& x : sections) {
    w.Name(sec, x.name);
    w.Name(sec + 16, "__TEXT");
    w.Put64(sec + 32, x.addr);
    w.Put64(sec + 40, x.size);
    w.Put32(sec + 48, x.offset);
    // The alignment is stored as an exponent: 4 means 16 bytes, matching the rounding of
    // cstring_off.
    w.Put32(sec + 52, 4);
    w.Put32(sec + 64, x.flags);
    sec += kSectionSize;
  }

  // Machine code: filler, then one reference to each literal spread over reference_spread bytes,
  // plus a stray reference far away.
  bool arm = s.cpu == kCpuArm64;
  // Instructions are little-endian even when the plan stores the header and load commands
  // big-endian.
  Writer le(&out, false);
  if (arm) {
    for (uint64_t p = 0; p + 4 <= code_size; p += 4) le.Put32(kCodeOffset + p, 0xD503201F);
  } else {
    std::memset(out.data() + kCodeOffset, 0x90, code_size);
  }
  uint64_t code_addr = kTextBase + kCodeOffset;
  // Writes code at p that loads target's address into reg. On arm64, adrp gives the 4 KiB page and
  // add the low 12 bits; on x86_64, a 7-byte lea counts from its own end. In the default slice
  // "server_port" is at 0x10000241D and the first reference at 0x100000440: two pages plus 0x41D,
  // or a displacement of 0x241D - 0x447 = 0x1FD6.
  auto ref = [&](uint64_t p, uint64_t target, int reg) {
    if (arm) {
      p &= ~uint64_t{3};
      int64_t pages = static_cast<int64_t>((target & ~uint64_t{0xFFF}) -
                                           ((code_addr + p) & ~uint64_t{0xFFF})) >>
                      12;
      uint32_t imm = static_cast<uint32_t>(pages) & 0x1FFFFF;
      uint32_t adrp = 0x90000000u | ((imm & 3) << 29) | ((imm >> 2) << 5) | reg;
      uint32_t add = 0x91000000u | ((target & 0xFFF) << 10) | (reg << 5) | reg;
      le.Put32(kCodeOffset + p, adrp);
      le.Put32(kCodeOffset + p + 4, add);
    } else {
      out[kCodeOffset + p] = static_cast<char>(0x48);
      out[kCodeOffset + p + 1] = static_cast<char>(0x8D);
      out[kCodeOffset + p + 2] = static_cast<char>(0x05 | (reg << 3));
      int32_t disp = static_cast<int32_t>(target - (code_addr + p + 7));
      le.Put32(kCodeOffset + p + 3, static_cast<uint32_t>(disp));
    }
  };
  uint64_t b = 64;
  uint64_t spread = s.reference_spread;
  // Unless all four fit, no reference is written at all. With the defaults they go to 64, 234, 405
  // and 576, which arm64 rounds down to multiples of 4.
  if (b + spread + 8 <= code_size) {
    ref(b, cstring_addr + server_port, 0);
    if (has_master || s.master_only_inside_longer) ref(b + spread / 3, cstring_addr + master, 1);
    ref(b + 2 * spread / 3, cstring_addr + is_master, 2);
    ref(b + spread, cstring_addr + caves, 3);
    // The stray lands more than 4096 bytes behind the last of the four, or is left out in shorter
    // code. By default it is at 8176.
    if (code_size > b + spread + 2 * 2048 + 16) ref(code_size - 16, cstring_addr + server_port, 4);
  }
  *master_off = has_master ? cstring_off + master : 0;
  *caves_off = cstring_off + caves;
  return out;
}

}  // namespace

MachOPlan DefaultExecutable() {
  MachOPlan plan;
  SlicePlan x86;
  x86.cpu = kCpuX86_64;
  SlicePlan arm;
  arm.cpu = kCpuArm64;
  // ReadRoomPorts takes the first match in the file, so for this plan it reports the x86_64
  // slice's ports.
  plan.slices = {x86, arm};
  return plan;
}

std::string BuildMachO(const MachOPlan& plan, MachOLayout* layout) {
  std::vector<std::string> bodies;
  MachOLayout lay;
  for (const SlicePlan& s : plan.slices) {
    MachOLayout::Slice info;
    bodies.push_back(BuildSlice(s, &info.master_offset, &info.caves_offset));
    info.size = bodies.back().size();
    lay.slices.push_back(info);
  }
  std::string out;
  // A plan with several slices gets the universal header even when universal is false, since a
  // thin file can hold just one.
  if (!plan.universal && bodies.size() == 1) {
    out = bodies[0];
  } else {
    uint64_t n = bodies.size();
    uint64_t entry = plan.fat64 ? 32 : 20;
    Writer w(&out, !plan.fat_little_endian);
    w.Put32(0, plan.fat64 ? 0xCAFEBABF : 0xCAFEBABE);
    w.Put32(4, n);
    uint64_t align = uint64_t{1} << plan.align;
    // The first slice starts at the first aligned offset behind the entry table: 8 + 2 * 20 = 48
    // becomes 4096 for the default plan, and its second slice starts at 16384.
    uint64_t off = RoundUp(8 + n * entry, align);
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t e = 8 + i * entry;
      w.Put32(e, plan.slices[i].cpu);
      w.Put32(e + 4, plan.slices[i].cpu == kCpuX86_64 ? 3 : 0);
      if (plan.fat64) {
        w.Put64(e + 8, off);
        w.Put64(e + 16, bodies[i].size());
        w.Put32(e + 24, plan.align);
      } else {
        w.Put32(e + 8, off);
        w.Put32(e + 12, bodies[i].size());
        w.Put32(e + 16, plan.align);
      }
      out.resize(off, '\0');
      out.append(bodies[i]);
      lay.slices[i].start = off;
      off = RoundUp(out.size(), align);
    }
  }
  for (auto& s : lay.slices) {
    s.header_offset = s.start;
    // 0 means there is no master string, so it must not be shifted into a plausible offset.
    if (s.master_offset) s.master_offset += s.start;
    s.caves_offset += s.start;
  }
  if (layout) *layout = lay;
  return out;
}

base::Result<std::pair<uint16_t, uint16_t>> ReadRoomPorts(std::string_view exe) {
  auto after = [&](std::string_view key) -> base::Result<uint16_t> {
    // The zero bytes on both sides make only a whole string match, not the end or start of a
    // longer one.
    std::string needle = std::string(1, '\0') + std::string(key) + '\0';
    size_t at = exe.find(needle);
    if (at == std::string_view::npos) {
      return base::Errorf("room port string %q not found", std::string(key));
    }
    size_t p = at + needle.size();
    // Needs five characters and the terminator. Without a master string the next one is
    // "is_master", whose sixth character is not zero, so the read fails here.
    if (p + 6 > exe.size() || exe[p + 5] != '\0') {
      return base::Errorf("room port after %q is not five digits", std::string(key));
    }
    uint32_t v = 0;
    for (size_t i = 0; i < 5; ++i) {
      char c = exe[p + i];
      if (c < '0' || c > '9') {
        return base::Errorf("room port after %q is not five digits", std::string(key));
      }
      v = v * 10 + (c - '0');
    }
    // Five digits can reach 99999, which would not fit the 16-bit result.
    if (v > 65535) return base::Errorf("room port after %q is out of range", std::string(key));
    return static_cast<uint16_t>(v);
  };
  auto master = after("server_port");
  if (!master.ok()) return master.error();
  auto caves = after("is_master");
  if (!caves.ok()) return caves.error();
  return std::pair<uint16_t, uint16_t>{*master, *caves};
}

base::Result<std::pair<uint16_t, uint16_t>> ReadRoomPortsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open %s: cannot read", path);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Errorf("read %s: failed", path);
  return ReadRoomPorts(bytes);
}

}  // namespace pellmora::gamefixture
