/*
 * Parses text into Boost.JSON values, writes values back as text, and builds the errors that the
 * decoding templates in json.h return. Writing goes through AppendValue, which walks the value
 * recursively and appends to one string; an indent of 0 gives the compact form. Strings and object
 * keys share AppendString, so both are escaped alike.
 */
#include "internal/base/json.h"

#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cmath>

namespace pellmora::base {
namespace json_internal {

// The three number kinds share one name, since JSON itself does not tell them apart.
std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// An empty path means the top-level value. Otherwise the path leads to the member: a string found
// at a.b where an int belongs gives "json: cannot unmarshal string into field a.b of type int".
Error TypeError(const boost::json::value& v, std::string_view path, std::string_view type) {
  if (path.empty())
    return Errorf("json: cannot unmarshal %s into value of type %s", KindName(v), type);
  return Errorf("json: cannot unmarshal %s into field %s of type %s", KindName(v), path, type);
}

// The key comes from the input, so it is quoted and its control characters are escaped.
Error UnknownField(std::string_view key) {
  return Errorf("json: unknown field %s", JsonQuote(key));
}

}  // namespace json_internal

namespace {

// Text that stops inside a value, such as "[1,", raises no error while it is written; finish()
// then reports it as incomplete.
Error ParseError(const boost::system::error_code& ec) {
  if (ec == boost::json::error::incomplete) return NewError("unexpected end of JSON input");
  return Errorf("invalid JSON: %s", ec.message());
}

// Go's float formatting: shortest round-trip digits, plain notation for 1e-6 <= |f| < 1e21.
void AppendDouble(std::string& out, double d) {
  // JSON has no form for NaN or infinity, so null keeps the output parseable.
  if (std::isnan(d) || std::isinf(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Zero is below 1e-6 as well and has to be excluded, or it would come out as "0e+00".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // e-07 -> e-07 stays two digits in Go ("1e-07"); Go keeps at least two exponent digits.
    auto e = s.find('e');
    // to_chars puts a sign after the "e", so exp[0] is the sign and the rest are digits. 2.5e-7
    // gives "2.5e-07".
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    char sign = exp[0];
    std::string digits = exp.substr(1);
    while (digits.size() > 2 && digits[0] == '0') digits.erase(0, 1);
    if (digits.size() < 2) digits = "0" + digits;
    out += mant + "e" + sign + digits;
    return;
  }
  // Without a precision, to_chars writes the fewest digits that read back as the same double. 3.0
  // becomes "3", which parses as an integer kind later.
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void AppendString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    // U+2028 and U+2029 are escaped as Go does.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes all three bytes of the character.
      i += 2;
      continue;
    }
    // Other bytes, including those of multi-byte UTF-8 characters, are copied unchanged.
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

void Newline(std::string& out, int indent, int depth) {
  if (indent <= 0) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * depth), ' ');
}

// depth is the number of containers around v. With an indent of 2, the 1 in {"a":[1]} stands on
// its own line behind four spaces, and the closing bracket goes back to two. Empty containers stay
// on one line.
void AppendValue(std::string& out, const boost::json::value& v, int indent, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      AppendString(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      const auto& arr = v.get_array();
      if (arr.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (size_t i = 0; i < arr.size(); ++i) {
        if (i) out.push_back(',');
        Newline(out, indent, depth + 1);
        AppendValue(out, arr[i], indent, depth + 1);
      }
      Newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      // The loop has no index, so this flag keeps a comma from going before the first member.
      bool first = true;
      for (const auto& kv : obj) {
        if (!first) out.push_back(',');
        first = false;
        Newline(out, indent, depth + 1);
        AppendString(out, std::string_view(kv.key().data(), kv.key().size()));
        out += indent > 0 ? ": " : ":";
        AppendValue(out, kv.value(), indent, depth + 1);
      }
      Newline(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

Result<boost::json::value> ParseJson(std::string_view text, const JsonDecodeOptions& opts) {
  if (opts.max_bytes && text.size() > opts.max_bytes) {
    return Errorf("JSON input larger than %d bytes", opts.max_bytes);
  }
  boost::json::parse_options po;
  // Refuses deeper nesting while parsing, which also bounds the recursion of AppendValue and the
  // decoding templates on parsed values.
  po.max_depth = 64;
  boost::json::stream_parser p({}, po);
  boost::system::error_code ec;
  if (opts.first_value_only) {
    // write_some stops after the first complete value and leaves the rest unread, while write
    // fails on anything but white space after it.
    p.write_some(text.data(), text.size(), ec);
    // A number at the very end, such as "12", is not done yet because more digits could follow;
    // finish() settles it.
    if (!ec && !p.done()) p.finish(ec);
  } else {
    p.write(text.data(), text.size(), ec);
    if (!ec) p.finish(ec);
  }
  if (ec) return ParseError(ec);
  // release() needs a completed parse, so the error check has to come first.
  return p.release();
}

std::string JsonText(const boost::json::value& v) {
  std::string out;
  AppendValue(out, v, 0, 0);
  return out;
}

std::string JsonTextIndent(const boost::json::value& v) {
  std::string out;
  AppendValue(out, v, 2, 0);
  out.push_back('\n');
  return out;
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

}  // namespace pellmora::base
