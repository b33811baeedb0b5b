#include "internal/client/desktop/update_flow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/client/update/update.h"

namespace pellmora::desktop {
namespace {

// Every character is 10 pixels wide.
double Width(const std::string& s, double) {
  double n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n * 10;
}

// Cuts to width, ending in "…" when cut, like the toolkit.
std::string Ellipsis(std::string_view s, double width, double size) {
  std::string t(s);
  if (Width(t, size) <= width) return t;
  std::vector<std::string> chars;
  for (size_t i = 0; i < t.size();) {
    size_t n = 1;
    while (i + n < t.size() && (static_cast<unsigned char>(t[i + n]) & 0xC0) == 0x80) n++;
    chars.push_back(t.substr(i, n));
    i += n;
  }
  std::string out;
  for (const std::string& c : chars) {
    if (Width(out + c + "…", size) > width) break;
    out += c;
  }
  return out + "…";
}

TEST(UpdateFailure, FirstMatchingRuleDecides) {
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"digest, wrapped", base::Errorf("apply: %w", update::ErrDownloadDigest),
       "下载的更新包不完整或已损坏，请重试"},
      {"size", update::ErrDownloadSize, "下载的更新包不完整或已损坏，请重试"},
      {"cancellation, wrapped", base::Errorf("download: %w", base::ErrCanceled), "更新已取消"},
      {"long Chinese text unchanged",
       base::Errorf("新版本已安装，但无法自动重启，请手动打开 Pellmora：%w",
                    base::NewError("start /x: permission denied")),
       "新版本已安装，但无法自动重启，请手动打开 Pellmora：start /x: permission denied"},
      {"English", base::NewError("unexpected EOF"), "更新失败，请稍后重试或从下载页安装"},
  };
  for (const Case& c : cases) EXPECT_EQ(UpdateFailure(c.err), c.want) << c.name;
}

TEST(UpdateFlow, PageAndLayout) {
  EXPECT_EQ(UpdatePage("https://x.example/r/1"), "https://x.example/r/1");
  EXPECT_EQ(UpdatePage(""), std::string(PELLMORA_UPDATE_SITE) + "/download");
  UpdateLayout l = UpdateLayoutFor(780, 640);
  EXPECT_EQ(l.panel, (Rect{130, 155, 520, 330}));
  EXPECT_EQ(l.third, (Rect{518, 415, 104, 44}));
  EXPECT_EQ(l.progress, (Rect{158, 295, 464, 14}));
}

TEST(ProgressGate, PassesEachNewWholePercentage) {
  struct Step {
    int64_t done, total;
    bool want;
  };
  const std::vector<Step> steps = {
      {0, 0, false},     {0, -1, false},  // no size yet
      {0, 1000, true},   {5, 1000, false},   {10, 1000, true},
      {19, 1000, false}, {1000, 1000, true}, {1000, 1000, false},
  };
  ProgressGate gate;
  for (size_t i = 0; i < steps.size(); i++) {
    EXPECT_EQ(gate.Pass(steps[i].done, steps[i].total), steps[i].want) << "step " << i;
  }
}

TEST(WrapLines, BreaksPiecesAndLines) {
  struct Case {
    std::string name, text;
    double width;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"fits", "abc", 30, {"abc"}},
      {"CRLF and LF", "ab\r\ncd\nef", 100, {"ab", "cd", "ef"}},
      {"lone CR is dropped as a control", "ab\rcd", 100, {"abcd"}},
      {"empty pieces", "a\n\n\nb\n", 100, {"a", "", "", "b", ""}},
      {"empty text", "", 100, {""}},
      {"Chinese breaks by width", "修复问题并改进稳定性", 40, {"修复问题", "并改进稳", "定性"}},
      {"one character even when too wide", "abc", 5, {"a", "b", "c"}},
      {"tabs are not drawn", "a\tb", 100, {"ab"}},
  };
  for (const Case& c : cases) EXPECT_EQ(WrapLines(c.text, c.width, 13, Width), c.want) << c.name;
}

TEST(WrappedLines, KeepsFiveAndEndsTheSixthWithEllipsis) {
  const std::string notes = "1111\n2222\n3333\n4444\n5555\n66667777\n8888";
  std::vector<std::string> got = WrappedLines(notes, 6, 40, 13, Width, Ellipsis);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[4], "5555");
  EXPECT_EQ(got[5], "666…");

  // Exactly six lines are kept whole.
  got = WrappedLines("a\nb\nc\nd\ne\nf", 6, 40, 13, Width, Ellipsis);
  EXPECT_EQ(got.back(), "f");
  // A short last line gets the ellipsis appended.
  got = WrappedLines("a\nb\nc\nd\ne\nf\ng", 6, 40, 13, Width, Ellipsis);
  EXPECT_EQ(got.back(), "f…");
}

}  // namespace
}  // namespace pellmora::desktop
