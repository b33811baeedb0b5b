/*
 * Implements the error tree and the formatter that builds its texts. An Error points to an
 * immutable detail, and details that wrap others hand them out through Unwrap, which is how Is
 * walks from an outer error down to a fixed one. Sprintf and Errorf share FormatImpl; Errorf also
 * passes a list that collects the %w arguments, and these become the children of the new error.
 * Quote serves the %q verb and may be called directly.
 */
#include "internal/base/error.h"

#include <cstdio>

#include "internal/base/utf8.h"

namespace pellmora::base {
namespace {

// A leaf: it keeps the base class's Unwrap, which returns nothing, so a search ends here.
class TextError final : public ErrorDetail {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// The text is fixed when the error is built and already contains what the children had to say. The
// children are kept only so that searches can find them.
class WrapError final : public ErrorDetail {
 public:
  WrapError(std::string text, std::vector<Error> wrapped)
      : text_(std::move(text)), wrapped_(std::move(wrapped)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Unwrap() const override { return wrapped_; }

 private:
  std::string text_;
  std::vector<Error> wrapped_;
};

// Builds its text from the members on each call to Message. Join passes in at least one member and
// no empty ones, so there are no blank lines from empty errors.
class JoinError final : public ErrorDetail {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

// Go's unicode.IsPrint for the ranges that matter to us: controls, separators other than the
// ASCII space, format characters and private use are not printable.
bool IsPrint(int32_t r) {
  // Decides whether Quote copies a code point or escapes it. Whatever is not ruled out below
  // counts as printable.
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) return false;
  if (r < 0x80) return true;
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  // Catches the last two code points of every plane, which Unicode reserves as noncharacters:
  // 0x1FFFE and 0x1FFFF both give 0xFFFE under the mask.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// Writes exactly width digits, highest first, with leading zeros; digits above width are dropped.
// 0x1 at width 2 gives "01".
void AppendHex(std::string* out, uint64_t v, int width) {
  static const char kDigits[] = "0123456789abcdef";
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kDigits[(v >> shift) & 0xF]);
}

std::string DefaultText(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kString:
      return a.str();
    case FormatArg::Kind::kInt:
      return std::to_string(a.int_value());
    case FormatArg::Kind::kUint:
      return std::to_string(a.uint_value());
    case FormatArg::Kind::kDouble: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", a.double_value());
      return buf;
    }
    case FormatArg::Kind::kBool:
      // FormatArg stores a bool in its integer field.
      return a.int_value() ? "true" : "false";
    case FormatArg::Kind::kError:
      return a.err() ? a.err().Message() : "<nil>";
  }
  return {};
}

// Makes one pass over the format, each verb taking the next argument in order. Arguments left over
// at the end are ignored. wrapped may be null, and then %w only prints.
std::string FormatImpl(std::string_view format, const std::vector<FormatArg>& args,
                       std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A "%" that ends the format has no verb and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    switch (verb) {
      case 'q':
        out += Quote(DefaultText(a));
        break;
      case 'w':
        // An empty Error prints "<nil>" but is not recorded, so the children of an Errorf result
        // are all real failures.
        if (a.kind() == FormatArg::Kind::kError && a.err() && wrapped) wrapped->push_back(a.err());
        out += DefaultText(a);
        break;
      case 'x':
        if (a.kind() == FormatArg::Kind::kInt || a.kind() == FormatArg::Kind::kUint) {
          uint64_t v = a.kind() == FormatArg::Kind::kInt ? static_cast<uint64_t>(a.int_value())
                                                         : a.uint_value();
          if (a.kind() == FormatArg::Kind::kInt && a.int_value() < 0) {
            out.push_back('-');
            // Negating the smallest int64 directly would overflow. Adding 1 first keeps the
            // negation in range, and the last 1 is added back unsigned: -255 becomes 254, then
            // 255, and prints "-ff".
            v = static_cast<uint64_t>(-(a.int_value() + 1)) + 1;
          }
          std::string hex;
          // Starts at 1 so that zero prints "0". For 255 the loop runs once, giving width 2.
          int width = 1;
          for (uint64_t t = v >> 4; t; t >>= 4) ++width;
          AppendHex(&hex, v, width);
          out += hex;
        } else {
          std::string s = DefaultText(a);
          // Other kinds print the bytes of their default text, two digits each: "hi" gives "6869".
          for (unsigned char ch : s) AppendHex(&out, ch, 2);
        }
        break;
      default:  // v, s, d, T and anything else print the default text
        out += DefaultText(a);
        break;
    }
  }
  return out;
}

}  // namespace

std::vector<Error> ErrorDetail::Unwrap() const { return {}; }

std::vector<Error> Error::Unwrap() const {
  return detail_ ? detail_->Unwrap() : std::vector<Error>{};
}

Error NewError(std::string text) {
  // Each call allocates a new detail. Errors compare by that pointer, so equal texts from two
  // calls stay distinct.
  return Error(std::make_shared<const TextError>(std::move(text)));
}

bool Is(const Error& err, const Error& target) {
  // An empty target must be settled first, so that it matches an empty err and nothing else.
  if (!target) return !err;
  if (!err) return false;
  if (err == target) return true;
  // Depth first, in wrap order; the walk ends at the first match.
  for (const Error& e : err.Unwrap()) {
    if (Is(e, target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  // A single remaining member is wrapped too. The result is therefore not == to that member, but
  // Is still finds it.
  return Error(std::make_shared<const JoinError>(std::move(kept)));
}

std::string Sprintf(std::string_view format, const std::vector<FormatArg>& args) {
  return FormatImpl(format, args, nullptr);
}

Error Errorf(std::string_view format, const std::vector<FormatArg>& args) {
  std::vector<Error> wrapped;
  std::string text = FormatImpl(format, args, &wrapped);
  // The result is a failure even when the format has no %w; it then simply has no children.
  return Error(std::make_shared<const WrapError>(std::move(text), std::move(wrapped)));
}

Error Wrap(const Error& err, std::string_view context) {
  // Lets a caller wrap a result without testing it first, as success stays success.
  if (!err) return Error();
  std::string text(context);
  text += ": ";
  text += err.Message();
  return Error(std::make_shared<const WrapError>(std::move(text), std::vector<Error>{err}));
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The step is left to the body, because an invalid byte advances by one and a valid rune by its
  // length.
  for (size_t i = 0; i < s.size();) {
    const Rune rune = DecodeRune(s, i);
    const int32_t r = static_cast<int32_t>(rune.cp);
    const size_t n = rune.len;
    if (!rune.valid) {
      out += "\\x";
      AppendHex(&out, static_cast<unsigned char>(s[i]), 2);
      // Skips only the bad byte, so that decoding starts afresh at the next one and valid text
      // after it is kept.
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrint(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += "\\x";
          AppendHex(&out, static_cast<uint64_t>(r), 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(&out, static_cast<uint64_t>(r), 4);
        } else {
          out += "\\U";
          AppendHex(&out, static_cast<uint64_t>(r), 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace pellmora::base
