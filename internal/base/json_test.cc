/*
 * Pins the behaviour of the JSON record encoder and decoder with two records, one nested in the
 * other as an optional and as list items. One test compares exact encoded text, compact and
 * indented. Another runs a table of inputs against expected error prefixes, then checks the
 * decoded fields of a good document. The last checks how doubles are written.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace pellmora::base {
namespace {

struct Inner {
  std::string name;
  std::vector<uint16_t> ports;
  static auto JsonFields() {
    return std::make_tuple(JsonField("name", &Inner::name),
                           JsonField("ports", &Inner::ports, kOmitEmpty));
  }
};

// Only listen and items lack kOmitEmpty, so they are the two keys a default Outer still writes.
struct Outer {
  std::string listen;
  int64_t count = 0;
  bool paused = false;
  double load = 0;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  std::map<std::string, int> tags;
  static auto JsonFields() {
    return std::make_tuple(
        JsonField("listen", &Outer::listen), JsonField("count", &Outer::count, kOmitEmpty),
        JsonField("paused", &Outer::paused, kOmitEmpty),
        JsonField("load", &Outer::load, kOmitEmpty), JsonField("inner", &Outer::inner, kOmitEmpty),
        JsonField("items", &Outer::items), JsonField("tags", &Outer::tags, kOmitEmpty));
  }
};

TEST(JsonTest, EncodesInDeclaredOrderWithOmitRules) {
  Outer o;
  EXPECT_EQ(EncodeJson(o), R"({"listen":"","items":[]})");
  // paused and tags keep their empty values here, so their keys must stay out even though keys
  // around them now appear.
  o.listen = "<a&b>";
  o.count = 3;
  o.load = 0.25;
  o.inner = Inner{"m", {10999, 10998}};
  o.items.push_back(Inner{"x", {}});
  EXPECT_EQ(EncodeJson(o), R"({"listen":"\u003ca\u0026b\u003e","count":3,"load":0.25,)"
                           R"("inner":{"name":"m","ports":[10999,10998]},"items":[{"name":"x"}]})");
  // The indented form ends in a newline, which the compact one does not, and an empty list stays
  // on one line as [].
  EXPECT_EQ(EncodeJsonIndent(Inner{"m", {1}}),
            "{\n  \"name\": \"m\",\n  \"ports\": [\n    1\n  ]\n}\n");
  EXPECT_EQ(EncodeJsonIndent(Outer{}), "{\n  \"listen\": \"\",\n  \"items\": []\n}\n");
}

TEST(JsonTest, DecodeStrictAndLenient) {
  struct Case {
    std::string text;
    JsonDecodeOptions opts;
    std::string want_err;  // empty: success
  };
  // Unknown keys fail only under StrictJson(), at any depth. Type errors name the whole path with
  // its list index: 70000 is above the uint16 limit of 65535, so inner.ports[0] is reported.
  const Case cases[] = {
      {R"({"listen":":1","count":2})", StrictJson(), ""},
      {R"({"listen":":1","extra":1})", StrictJson(), "json: unknown field \"extra\""},
      {R"({"listen":":1","extra":1})", {}, ""},
      {R"({"inner":{"name":"a","zzz":1}})", StrictJson(), "json: unknown field \"zzz\""},
      {R"({"count":"2"})", {}, "json: cannot unmarshal string into field count of type int64"},
      {R"({"count":1.5})", {}, "json: cannot unmarshal number into field count of type int64"},
      {R"({"inner":{"ports":[70000]}})",
       {},
       "json: cannot unmarshal number into field inner.ports[0] of type uint16"},
      {R"({"listen":null})", {}, ""},
      {R"({"listen":":1"} trailing)", {}, "invalid JSON: "},
      {R"({"listen":":1"} trailing)", {.first_value_only = true}, ""},
      {R"({"listen":)", {}, "unexpected end of JSON input"},
      {R"({"listen":":1"})", {.max_bytes = 5}, "JSON input larger than 5 bytes"},
  };
  for (const auto& c : cases) {
    Outer o;
    Error err = DecodeJson(c.text, &o, c.opts);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << c.text << ": " << err.Message();
    } else {
      // Compared as a prefix, because the text after "invalid JSON: " is not pinned. An unexpected
      // success fails too, since its message would have to start with want_err.
      EXPECT_EQ(err.Message().substr(0, c.want_err.size()), c.want_err) << c.text;
    }
  }
  Outer o;
  ASSERT_FALSE(
      DecodeJson(R"({"listen":":1","inner":{"name":"n","ports":[1,2]},"tags":{"a":1}})", &o));
  EXPECT_EQ(o.listen, ":1");
  // ASSERT rather than EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(o.inner.has_value());
  EXPECT_EQ(o.inner->ports, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(o.tags.at("a"), 1);
}

TEST(JsonTest, NumbersAsGoWritesThem) {
  const std::pair<double, std::string> cases[] = {
      {1.0, "1"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1e-7, "1e-07"}, {123456789.5, "123456789.5"}};
  for (const auto& [d, want] : cases) EXPECT_EQ(JsonText(boost::json::value(d)), want);
}

}  // namespace
}  // namespace pellmora::base
