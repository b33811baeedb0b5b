// JSON records: encoding with keys in declared order and omit rules, strict decoding for
// configuration files and lenient decoding for peers' answers.
//
// Supported member types: std::string, bool, integers, double, std::optional<T> (null when
// absent), std::vector<T>, std::map<std::string, T>, nested records (json_fields.h) and
// boost::json::value (kept as is).
#ifndef PELLMORA_INTERNAL_BASE_JSON_H_
#define PELLMORA_INTERNAL_BASE_JSON_H_

#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fields.h"
#include "internal/base/result.h"

namespace pellmora::base {

struct JsonDecodeOptions {
  // Reject keys that the record does not declare (configuration files).
  bool strict = false;
  // Decode the first JSON value and ignore anything after it; otherwise only white space may
  // follow.
  bool first_value_only = false;
  // Refuse input longer than this many bytes (0: no limit).
  size_t max_bytes = 0;
};

// Parses text into a JSON value. Failures: "unexpected end of JSON input" for truncated input,
// "invalid JSON: <reason>" otherwise, "JSON input larger than N bytes" over the limit.
Result<boost::json::value> ParseJson(std::string_view text, const JsonDecodeOptions& opts = {});

// Writes v compactly (as Go does: <, > and & escaped, shortest round-trip numbers).
std::string JsonText(const boost::json::value& v);
// Writes v indented by two spaces, with a final newline.
std::string JsonTextIndent(const boost::json::value& v);
// A JSON string literal for s.
std::string JsonQuote(std::string_view s);

namespace json_internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

Error TypeError(const boost::json::value& v, std::string_view path, std::string_view type);
Error UnknownField(std::string_view key);
std::string_view KindName(const boost::json::value& v);

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else {
    return false;
  }
}

template <typename T>
boost::json::value ToValue(const T& v);

template <typename S>
boost::json::value RecordToValue(const S& s) {
  boost::json::object obj;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = s.*(f.member);
              if ((f.flags & kOmitEmpty) && IsEmpty(m)) return;
              obj[f.name] = ToValue(m);
            }(),
            ...);
      },
      S::JsonFields());
  return obj;
}

template <typename T>
boost::json::value ToValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return boost::json::value(boost::json::string_view(v.data(), v.size()));
  } else if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return boost::json::value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return boost::json::value(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return boost::json::value(static_cast<double>(v));
  } else if constexpr (IsOptional<T>::value) {
    return v ? ToValue(*v) : boost::json::value(nullptr);
  } else if constexpr (IsVector<T>::value) {
    boost::json::array arr;
    arr.reserve(v.size());
    for (const auto& x : v) arr.push_back(ToValue(x));
    return arr;
  } else if constexpr (IsMap<T>::value) {
    boost::json::object obj;
    for (const auto& [k, x] : v) obj[k] = ToValue(x);
    return obj;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v;
  } else {
    static_assert(JsonRecord<T>, "type has no JSON form");
    return RecordToValue(v);
  }
}

template <typename T>
Error FromValue(const boost::json::value& v, T* out, const JsonDecodeOptions& opts,
                const std::string& path);

template <typename S>
Error RecordFromValue(const boost::json::value& v, S* out, const JsonDecodeOptions& opts,
                      const std::string& path) {
  if (!v.is_object()) return TypeError(v, path, "object");
  const boost::json::object& obj = v.get_object();
  Error err;
  auto fields = S::JsonFields();
  for (const auto& kv : obj) {
    std::string_view key(kv.key().data(), kv.key().size());
    bool found = false;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (found || err || f.name != key) return;
                found = true;
                std::string sub = path.empty() ? std::string(key) : path + "." + std::string(key);
                err = FromValue(kv.value(), &(out->*(f.member)), opts, sub);
              }(),
              ...);
        },
        fields);
    if (err) return err;
    if (!found && opts.strict) return UnknownField(key);
  }
  return Error();
}

template <typename I>
Error IntFromValue(const boost::json::value& v, I* out, const std::string& path,
                   std::string_view type) {
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    if constexpr (std::is_signed_v<I>) {
      if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max())
        return TypeError(v, path, type);
    } else {
      if (x < 0 || static_cast<uint64_t>(x) > std::numeric_limits<I>::max())
        return TypeError(v, path, type);
    }
    *out = static_cast<I>(x);
    return Error();
  }
  if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    if (x > static_cast<uint64_t>(std::numeric_limits<I>::max())) return TypeError(v, path, type);
    *out = static_cast<I>(x);
    return Error();
  }
  return TypeError(v, path, type);
}

template <typename T>
std::string_view TypeName() {
  if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, int8_t>)
    return "int8";
  else if constexpr (std::is_same_v<T, int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "int";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<T, uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "uint64";
  else if constexpr (std::is_floating_point_v<T>)
    return "float64";
  else
    return "value";
}

template <typename T>
Error FromValue(const boost::json::value& v, T* out, const JsonDecodeOptions& opts,
                const std::string& path) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out->reset();
      return Error();
    }
    typename T::value_type inner{};
    if (out->has_value()) inner = **out;
    if (Error e = FromValue(v, &inner, opts, path)) return e;
    *out = std::move(inner);
    return Error();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    *out = v;
    return Error();
  } else {
    // As in Go, null leaves a non-optional member unchanged.
    if (v.is_null()) return Error();
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return TypeError(v, path, "string");
      *out = std::string(v.get_string().data(), v.get_string().size());
      return Error();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return TypeError(v, path, "bool");
      *out = v.get_bool();
      return Error();
    } else if constexpr (std::is_integral_v<T>) {
      return IntFromValue(v, out, path, TypeName<T>());
    } else if constexpr (std::is_floating_point_v<T>) {
      if (v.is_double())
        *out = static_cast<T>(v.get_double());
      else if (v.is_int64())
        *out = static_cast<T>(v.get_int64());
      else if (v.is_uint64())
        *out = static_cast<T>(v.get_uint64());
      else
        return TypeError(v, path, "float64");
      return Error();
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return TypeError(v, path, "array");
      const auto& arr = v.get_array();
      T result;
      result.reserve(arr.size());
      for (size_t i = 0; i < arr.size(); ++i) {
        typename T::value_type x{};
        if (Error e = FromValue(arr[i], &x, opts, path + "[" + std::to_string(i) + "]")) return e;
        result.push_back(std::move(x));
      }
      *out = std::move(result);
      return Error();
    } else if constexpr (IsMap<T>::value) {
      if (!v.is_object()) return TypeError(v, path, "object");
      T result;
      for (const auto& kv : v.get_object()) {
        std::string key(kv.key().data(), kv.key().size());
        typename T::mapped_type x{};
        if (Error e = FromValue(kv.value(), &x, opts, path.empty() ? key : path + "." + key))
          return e;
        result[key] = std::move(x);
      }
      *out = std::move(result);
      return Error();
    } else {
      static_assert(JsonRecord<T>, "type has no JSON form");
      return RecordFromValue(v, out, opts, path);
    }
  }
}

}  // namespace json_internal

// The JSON value of a record (or any supported type).
template <typename T>
boost::json::value ToJsonValue(const T& v) {
  return json_internal::ToValue(v);
}

// Compact JSON text of v.
template <typename T>
std::string EncodeJson(const T& v) {
  return JsonText(json_internal::ToValue(v));
}

// JSON text of v indented by two spaces, ending with a newline.
template <typename T>
std::string EncodeJsonIndent(const T& v) {
  return JsonTextIndent(json_internal::ToValue(v));
}

// Fills out from a parsed value. Keys absent from the value leave out's members unchanged (zero
// values for a fresh record); a value of the wrong type fails; undeclared keys fail only when
// opts.strict.
template <typename T>
Error DecodeJsonValue(const boost::json::value& v, T* out, const JsonDecodeOptions& opts = {}) {
  return json_internal::FromValue(v, out, opts, "");
}

// Parses text and fills out (see ParseJson and DecodeJsonValue).
template <typename T>
Error DecodeJson(std::string_view text, T* out, const JsonDecodeOptions& opts = {}) {
  Result<boost::json::value> v = ParseJson(text, opts);
  if (!v.ok()) return v.error();
  return DecodeJsonValue(*v, out, opts);
}

// Strict decoding of a configuration record: undeclared keys refused, the whole input one value.
inline JsonDecodeOptions StrictJson() { return JsonDecodeOptions{.strict = true}; }

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_JSON_H_
