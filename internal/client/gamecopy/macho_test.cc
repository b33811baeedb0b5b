/*
 * Tests the patcher on executables built by the gamefixture library and on handmade instruction
 * bytes. The structure cases build a valid file, change one aspect of it and compare the exact
 * failure message, which shows that the intended check fired. Further tests compare patch
 * positions and changed bytes with the fixture's layout, and call ReferencesCluster and
 * NativeReferences directly. The last test reads seed files from disk and cuts them at each
 * possible length.
 */
#include "internal/client/gamecopy/macho.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "internal/client/gamecopy/errors.h"
#include "internal/client/gamecopy/test_util.h"
#include "testing/gamefixture/gamefixture.h"

namespace pellmora::gamecopy {
namespace {

namespace gf = gamefixture;

// Overwrites four bytes in place, for fields of the universal header. The offset must lie inside
// the string, since operator[] does not check it.
void PutBE32(std::string* b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[off + i] = static_cast<char>(v >> (24 - 8 * i));
}
// The little-endian counterpart, for fields inside a thin x86-64 file.
void PutLE32(std::string* b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[off + i] = static_cast<char>(v >> (8 * i));
}

// Builds a plan without a universal header, so file offsets equal slice offsets and the first load
// command starts at byte 32.
gf::MachOPlan Thin(gf::SlicePlan s) {
  gf::MachOPlan plan;
  plan.universal = false;
  plan.slices = {s};
  return plan;
}

gf::SlicePlan X86() { return gf::SlicePlan{}; }
gf::SlicePlan Arm() {
  gf::SlicePlan s;
  s.cpu = gf::kCpuArm64;
  return s;
}

// The x86-64 slice comes first and arm64 second. With 20-byte entries, their header entries start
// at bytes 8 and 28, which the cases below rely on.
std::string Universal() { return gf::BuildMachO(gf::DefaultExecutable()); }

// Each digit differs from the one it replaces (23456 against 10999, 23457 against 10998), so the
// byte comparison further down covers whole literals.
const std::vector<uint16_t> kPorts = {23456, 23457};

struct Case {
  std::string name;
  std::function<std::string()> make;
  std::string reason;  // empty: the patch succeeds
};

TEST(PatchMachO, StructureCases) {
  // Turns an edit of the default x86-64 slice into a maker. The edit is captured by value because
  // the maker runs later, in the loop over the cases.
  auto with = [](std::function<void(gf::SlicePlan&)> edit) {
    return [edit] {
      gf::SlicePlan s = X86();
      edit(s);
      return gf::BuildMachO(Thin(s));
    };
  };
  // Since the exact reason is compared, a case must get through the checks that come before the
  // one it aims at.
  std::vector<Case> cases = {
      {"seven bytes", [] { return std::string(7, '\xCF'); }, "header truncated"},
      {"32-bit magic", [] { return std::string("\xFE\xED\xFA\xCE\0\0\0\0\0\0\0\0", 12); },
       "unsupported magic"},
      {"nine universal entries",
       [] {
         std::string b = Universal();
         // The entry count sits at byte 4; 9 is one more than the limit of 8.
         PutBE32(&b, 4, 9);
         return b;
       },
       "invalid universal header"},
      {"zero universal entries",
       [] {
         std::string b = Universal();
         PutBE32(&b, 4, 0);
         return b;
       },
       "invalid universal header"},
      {"universal header longer than file",
       [] {
         std::string b = Universal();
         // Eight entries are allowed, but they need 8 + 8 * 20 = 168 bytes and only 100 are kept.
         PutBE32(&b, 4, 8);
         return b.substr(0, 100);
       },
       "invalid universal header"},
      {"two x86-64 entries",
       [] {
         gf::MachOPlan plan = gf::DefaultExecutable();
         plan.slices = {X86(), X86()};
         return gf::BuildMachO(plan);
       },
       "unsupported or duplicate architecture"},
      {"i386 entry",
       [] {
         std::string b = Universal();
         // Writes the CPU type of the first entry. 7 is the x86-64 value 0x01000007 without its
         // 64-bit flag.
         PutBE32(&b, 8, 7);
         return b;
       },
       "unsupported or duplicate architecture"},
      {"alignment exponent 31",
       [] {
         std::string b = Universal();
         // The alignment exponent is the fifth word of an entry. 31 is the first value refused,
         // before it is used as a shift.
         PutBE32(&b, 8 + 16, 31);
         return b;
       },
       "invalid universal slice bounds"},
      {"misaligned slice offset",
       [] {
         std::string b = Universal();
         // 4104 is divisible by 8 but not by 16, so it breaks an alignment of 16 bytes or more.
         PutBE32(&b, 8 + 8, 4096 + 8);
         return b;
       },
       "invalid universal slice bounds"},
      {"slice beyond the file",
       [] {
         std::string b = Universal();
         // Byte 40 holds the size of the second entry, which now claims far more than the file
         // contains.
         PutBE32(&b, 28 + 12, 0x7FFFFFFF);
         return b;
       },
       "invalid universal slice bounds"},
      {"slice offset inside the header",
       [] {
         std::string b = Universal();
         PutBE32(&b, 8 + 8, 0);
         // Exponent 0 means an alignment of one byte, so alignment cannot be the cause. What
         // remains is that offset 0 lies before the header's end at 8 + 2 * 20 = 48.
         PutBE32(&b, 8 + 16, 0);
         return b;
       },
       "invalid universal slice bounds"},
      {"overlapping slices",
       [] {
         gf::MachOLayout lay;
         std::string b = gf::BuildMachO(gf::DefaultExecutable(), &lay);
         // Moves the second slice into the first. Overlap is tested before the slice's own header
         // is read, so the reason is the overlap and not a wrong architecture.
         PutBE32(&b, 28 + 8, lay.slices[0].start + 4096);
         return b;
       },
       "overlapping universal slices"},
      {"entry architecture differs from slice",
       [] {
         std::string b = Universal();
         // Swapping the two types keeps them supported and distinct, so the duplicate check passes
         // and the comparison with the slice's own CPU field has to fail.
         PutBE32(&b, 8, gf::kCpuArm64);
         PutBE32(&b, 28, gf::kCpuX86_64);
         return b;
       },
       "universal architecture does not match slice"},
      {"big-endian thin executable", with([](auto& s) { s.big_endian = true; }),
       "requires a little-endian AMD64 or ARM64 executable"},
      {"dynamic library", with([](auto& s) { s.file_type = 6; }),
       "requires a little-endian AMD64 or ARM64 executable"},
      {"load commands beyond the file",
       [] {
         std::string b = gf::BuildMachO(Thin(X86()));
         // Byte 20 holds the total size of the load commands, which now reaches past the end of
         // the file.
         PutLE32(&b, 20, 0x7FFFFFF0);
         return b;
       },
       "cannot parse executable"},
      {"load command of size zero",
       [] {
         std::string b = gf::BuildMachO(Thin(X86()));
         // Sets the size of the first load command, which would keep the parser at the same offset
         // if it were accepted.
         PutLE32(&b, 32 + 4, 0);
         return b;
       },
       "cannot parse executable"},
      {"too many sections for the command",
       [] {
         std::string b = gf::BuildMachO(Thin(X86()));
         // Skips the 32-byte header and a first command of 72 bytes, then writes the section count
         // 64 bytes into the second. 1000 sections would need 80000 bytes.
         PutLE32(&b, 32 + 72 + 64, 1000);
         return b;
       },
       "cannot parse executable"},
      {"cstring address off its segment", with([](auto& s) { s.misplaced_cstring = true; }),
       "section does not map into its declared segment"},
      {"cstring cut off by the end of the slice",
       [] {
         std::string b = gf::BuildMachO(Thin(X86()));
         // The headers still state the old sizes, so the section fits its segment on paper; only
         // the comparison with the real slice length notices the cut.
         return b.substr(0, b.size() - 24);
       },
       "section exceeds slice"},
      {"two code sections", with([](auto& s) { s.duplicate_text = true; }),
       "duplicate code section"},
      {"no code section", with([](auto& s) { s.has_text = false; }),
       "native instruction section missing"},
      {"code without pure-instructions flag", with([](auto& s) { s.pure_instructions = false; }),
       "native instruction section missing"},
      {"10999 twice", with([](auto& s) { s.master_copies = 2; }),
       "host configuration literals must be unique and read-only"},
      {"10999 only inside a longer string",
       with([](auto& s) { s.master_only_inside_longer = true; }),
       "host configuration literals must be unique and read-only"},
      {"10999 missing", with([](auto& s) { s.master_copies = 0; }),
       "host configuration literals must be unique and read-only"},
      {"writable text segment", with([](auto& s) { s.writable_text = true; }),
       "host configuration literals must be unique and read-only"},
      {"cstring section of another type", with([](auto& s) { s.cstring_type = 0; }),
       "host configuration literals must be unique and read-only"},
      {"x86-64 references within 2048 bytes", with([](auto& s) { s.reference_spread = 2048; }), ""},
      {"x86-64 references over 2049 bytes", with([](auto& s) { s.reference_spread = 2049; }),
       "no proven native host-configuration reference cluster"},
      {"arm64 references within 2048 bytes",
       [] {
         gf::SlicePlan s = Arm();
         s.reference_spread = 2048;
         return gf::BuildMachO(Thin(s));
       },
       ""},
      {"arm64 references over 2052 bytes",
       [] {
         gf::SlicePlan s = Arm();
         // The next distance after 2048 that is possible here, because arm64 instructions are four
         // bytes long.
         s.reference_spread = 2052;
         return gf::BuildMachO(Thin(s));
       },
       "no proven native host-configuration reference cluster"},
      {"universal with 64-bit entries",
       [] {
         gf::MachOPlan plan = gf::DefaultExecutable();
         plan.fat64 = true;
         return gf::BuildMachO(plan);
       },
       ""},
      {"universal stored little-endian",
       [] {
         gf::MachOPlan plan = gf::DefaultExecutable();
         // Together with fat64 this gives the magic that reads 0xBFBAFECA in big-endian order, the
         // fourth universal form MachSlices accepts.
         plan.fat_little_endian = true;
         plan.fat64 = true;
         return gf::BuildMachO(plan);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.make();
    std::string before = bytes;
    auto r = PatchMachO(bytes, kPorts);
    // The input is passed as a view, so this catches a patcher that writes into the caller's
    // bytes.
    EXPECT_EQ(bytes, before);
    if (c.reason.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    // Comparing the full text tells apart failures that share the same wrapped error.
    EXPECT_EQ(r.error().Message(), "unsupported or unverified DST build: Mach-O " + c.reason);
    EXPECT_TRUE(base::Is(r.error(), ErrUnsupportedBuild));
  }
}

// Runs both slice orders, because patches must follow the header's order and not a fixed order of
// architectures.
TEST(PatchMachO, UniversalYieldsFourAbsolutePatches) {
  for (bool arm_first : {false, true}) {
    SCOPED_TRACE(arm_first ? "arm64 first" : "x86-64 first");
    gf::MachOPlan plan = gf::DefaultExecutable();
    if (arm_first) std::swap(plan.slices[0], plan.slices[1]);
    gf::MachOLayout lay;
    std::string exe = gf::BuildMachO(plan, &lay);
    auto r = PatchMachO(exe, kPorts);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    std::string a0 = arm_first ? "darwin-arm64" : "darwin-amd64";
    std::string a1 = arm_first ? "darwin-amd64" : "darwin-arm64";
    // The layout's offsets count from the start of the file, so a patcher that forgot to add the
    // slice start would fail here.
    std::vector<Patch> want = {
        {lay.slices[0].master_offset, "10999", "23456", a0},
        {lay.slices[0].caves_offset, "10998", "23457", a0},
        {lay.slices[1].master_offset, "10999", "23456", a1},
        {lay.slices[1].caves_offset, "10998", "23457", a1},
    };
    EXPECT_EQ(r->patches, want);
    ASSERT_EQ(r->bytes.size(), exe.size());
    std::vector<size_t> diff;
    for (size_t i = 0; i < exe.size(); ++i) {
      if (exe[i] != r->bytes[i]) diff.push_back(i);
    }
    std::vector<size_t> allowed;
    for (const Patch& p : want) {
      // Both literals have five characters; only positions where old and new digit differ may
      // change.
      for (size_t k = 0; k < 5; ++k) {
        if (p.original[k] != p.replacement[k]) allowed.push_back(p.offset + k);
      }
    }
    // diff was collected in ascending order, while want lists Master before Caves wherever they
    // lie in the file.
    std::sort(allowed.begin(), allowed.end());
    EXPECT_EQ(diff, allowed);
    // Reads the ports back through the fixture's own reader, so the result does not rest on the
    // patcher's view of the file alone.
    auto ports = gf::ReadRoomPorts(r->bytes);
    ASSERT_TRUE(ports.ok());
    EXPECT_EQ(ports->first, 23456);
    EXPECT_EQ(ports->second, 23457);
  }
}

// Writing the digits that are already there still counts as patching: two records for each of two
// slices make four, though no byte changes.
TEST(PatchMachO, DefaultPortsLeaveBytesUnchanged) {
  std::string exe = Universal();
  auto r = PatchMachO(exe, {10999, 10998});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->bytes, exe);
  EXPECT_EQ(r->patches.size(), 4u);
}

TEST(PatchMachO, PortRuleFailuresAreNotBuildFailures) {
  struct {
    std::vector<uint16_t> ports;
    std::string text;
  } cases[] = {
      {{10999, 10999}, "exactly two distinct Master/Caves ports are required"},
      {{12000}, "exactly two distinct Master/Caves ports are required"},
      {{12000, 12001, 12002}, "exactly two distinct Master/Caves ports are required"},
      {{9999, 11000}, "dynamic game ports must be between 10000 and 65535"},
  };
  for (const auto& c : cases) {
    // The executable is valid, so the ports alone can cause the failure. The message must arrive
    // without the build error's prefix.
    auto r = PatchMachO(Universal(), c.ports);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_FALSE(base::Is(r.error(), ErrUnsupportedBuild));
  }
}

// The window of 2048 is inclusive. In the unsorted case the cluster starts at 3000 and ends at
// 3100, while the a and b near 0 are too far away to help. With many copies, six references near 0
// still name three literals, and d at 5000 is out of reach.
TEST(ReferencesCluster, WindowOverUnsortedReferences) {
  const std::vector<std::string> keys = {"a", "b", "c", "d"};
  struct {
    std::string name;
    std::vector<CodeReference> refs;
    bool want;
  } cases[] = {
      {"exactly the window", {{0, "a"}, {1000, "b"}, {2000, "c"}, {2048, "d"}}, true},
      {"one byte too far", {{0, "a"}, {1000, "b"}, {2000, "c"}, {2049, "d"}}, false},
      {"late cluster, unsorted input",
       {{3100, "d"}, {0, "a"}, {100, "b"}, {3050, "a"}, {3000, "c"}, {3080, "b"}},
       true},
      {"many copies of three literals",
       {{0, "a"}, {1, "b"}, {2, "c"}, {3, "a"}, {4, "b"}, {5, "c"}, {5000, "d"}},
       false},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReferencesCluster(c.refs, keys, 2048), c.want) << c.name;
  }
}

TEST(NativeReferences, NegativeAndForeignTargetsIgnored) {
  // LEA with a displacement that points before address 0.
  std::string code = std::string("\x48\x8D\x05", 3) + std::string("\x00\x00\x00\x80", 4);
  // The displacement is -0x80000000. The literal sits where the target would be if it were read as
  // unsigned, so a missing sign extension would produce a hit.
  std::map<uint64_t, std::string> lits = {{0x80000007ull + 0x1000, "x"}};
  EXPECT_TRUE(NativeReferences(code, 0x1000, kCpuTypeX86_64, lits).empty());
  // The same LEA hitting a literal.
  std::string hit = std::string("\x4C\x8D\x3D", 3) + std::string("\x10\x00\x00\x00", 4);
  // The prefix 4C and ModRM byte 3D select another destination register than the first LEA; the
  // match must not depend on it. The target is 0x1000 + 7 + 0x10 = 0x1017.
  auto refs = NativeReferences(hit, 0x1000, kCpuTypeX86_64, {{0x1000 + 7 + 0x10, "x"}});
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].position, 0u);
  // Unknown CPU types give nothing.
  EXPECT_TRUE(NativeReferences(hit, 0x1000, 7, {{0x1000 + 7 + 0x10, "x"}}).empty());
}

TEST(NativeReferences, Arm64AdrpAddPairs) {
  // Stores an instruction word lowest byte first, the order in which NativeReferences reads it.
  auto word = [](uint32_t w) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(w >> (8 * i));
    return s;
  };
  // ADRP x1, +1 page; ADD x1, x1, #0x20 -> 0x2020 from code at 0x1000.
  uint32_t adrp = 0x90000000u | (1u << 29) | 1;
  std::string code = word(adrp) + word(0x91000000u | (0x20 << 10) | (1 << 5) | 1);
  EXPECT_EQ(NativeReferences(code, 0x1000, kCpuTypeArm64, {{0x2020, "x"}}).size(), 1u);
  // The ADD reads another register: no reference.
  std::string other = word(adrp) + word(0x91000000u | (0x20 << 10) | (2 << 5) | 1);
  EXPECT_TRUE(NativeReferences(other, 0x1000, kCpuTypeArm64, {{0x2020, "x"}}).empty());
  // Shifted immediate: #0x1, lsl 12 -> page + 0x1000.
  std::string shifted = word(adrp) + word(0x91400000u | (1 << 10) | (1 << 5) | 1);
  // 0x91400000 is the ADD with bit 22 set, so the immediate 1 becomes 0x1000 and the target 0x2000
  // + 0x1000 = 0x3000.
  EXPECT_EQ(NativeReferences(shifted, 0x1000, kCpuTypeArm64, {{0x3000, "x"}}).size(), 1u);
  // An ADRP in the last word has no ADD after it.
  EXPECT_TRUE(NativeReferences(word(adrp), 0x1000, kCpuTypeArm64, {{0x2000, "x"}}).empty());
}

// The fuzzing seeds stay valid executables, and every truncation of them fails cleanly (run
// under the sanitizers, this catches reads past the end).
TEST(PatchMachO, FuzzSeedsAndTheirTruncations) {
  std::string dir = testing::PackageSourceDir() + "/testdata/macho_fuzz";
  int seeds = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(e.path().string());
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto whole = PatchMachO(bytes, kPorts);
    ASSERT_TRUE(whole.ok()) << whole.error().Message();
    for (size_t n = 0; n < bytes.size(); ++n) {
      auto r = PatchMachO(std::string_view(bytes).substr(0, n), kPorts);
      // A shortened file may still succeed, as the cut can fall behind everything the patcher
      // needs. If it fails, the ports are valid, so it must be a build error.
      if (!r.ok()) {
        EXPECT_TRUE(base::Is(r.error(), ErrUnsupportedBuild));
      }
    }
    ++seeds;
  }
  // Without a minimum, an empty seed directory would let the test pass without checking anything.
  EXPECT_GE(seeds, 4);
}

}  // namespace
}  // namespace pellmora::gamecopy
