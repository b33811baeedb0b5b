/*
 * Checks how errors are found through wrapping and joining, what the format verbs print, and that
 * Result holds either a value or an error. Matching is tested by identity with Is and by type with
 * As, on one chain that mixes Errorf and Join.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/result.h"

namespace pellmora::base {
namespace {

const Error kErrA = NewError("a failed");
const Error kErrB = NewError("b failed");

// Carries data of its own, so that As has a type to look for and a field to read back.
struct CodeError final : ErrorDetail {
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(ErrorTest, IdentityAndKindThroughMixedChains) {
  Error coded = MakeError<CodeError>(7);
  // The tree is twice over wrapped and kErrB, wrapped over the join, and the join over "mid" and
  // coded. kErrA therefore lies four levels below twice.
  Error wrapped = Errorf("outer: %w", Join(Errorf("mid: %w", kErrA), coded));
  Error twice = Errorf("top: %w and %w", wrapped, kErrB);

  EXPECT_TRUE(Is(twice, kErrA));
  EXPECT_TRUE(Is(twice, kErrB));
  EXPECT_FALSE(Is(twice, NewError("a failed")));  // equal text, other identity
  const CodeError* ce = As<CodeError>(twice);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 7);
  EXPECT_EQ(As<CodeError>(kErrA), nullptr);
  // The line break comes from Join, between its two members; the outer texts simply surround it.
  EXPECT_EQ(twice.Message(), "top: outer: mid: a failed\ncode 7 and b failed");
  // %v does not wrap.
  EXPECT_FALSE(Is(Errorf("x: %v", kErrA), kErrA));
  EXPECT_TRUE(Is(Wrap(kErrA, "ctx"), kErrA));
  EXPECT_EQ(Wrap(kErrA, "ctx").Message(), "ctx: a failed");
  EXPECT_FALSE(Wrap(Error(), "ctx"));
}

TEST(ErrorTest, JoinDropsEmptyMembers) {
  EXPECT_FALSE(Join(Error(), Error()));
  // One member survives, so the text has no line break and Is still reaches kErrA through the
  // join.
  Error one = Join(Error(), kErrA, Error());
  EXPECT_EQ(one.Message(), "a failed");
  EXPECT_TRUE(Is(one, kErrA));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(kErrA, Error()));
}

TEST(ErrorTest, FormatVerbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The rows with Chinese text show that multi-byte characters pass through the format and %q
  // unchanged, while U+3000, a space separator, is escaped.
  const Case cases[] = {
      {Sprintf("%q", "x\"y\\z\n"), R"("x\"y\\z\n")"},
      {Sprintf("%q", "中转：ok"), "\"中转：ok\""},
      {Sprintf("%q", std::string("\x01\xff", 2)), R"("\x01\xff")"},
      {Sprintf("%q", "a\u3000b"), R"("a\u3000b")"},
      {Sprintf("%d/%v/%s", -5, uint16_t{40002}, "s"), "-5/40002/s"},
      {Sprintf("%v %v", true, 1.5), "true 1.5"},
      {Sprintf("%T", "int"), "int"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("100%% %d"), "100% %!d(MISSING)"},
      {Errorf("申请中转节点失败：%w", kErrA).Message(), "申请中转节点失败：a failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ResultTest, ValueOrError) {
  Result<std::string> ok = std::string("v");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "v");
  Result<std::string> bad = kErrA;
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), kErrA));
}

}  // namespace
}  // namespace pellmora::base
