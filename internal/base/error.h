// Error values: nullable, immutable and cheap to copy.
//
// An empty Error means success. Fixed errors are made once with NewError and matched by identity
// (Is) through any wrapping and joining. Errors that carry data derive from ErrorDetail and are
// matched by kind (As<T>). Errorf builds wrapping errors with Go-style verbs.
#ifndef PELLMORA_INTERNAL_BASE_ERROR_H_
#define PELLMORA_INTERNAL_BASE_ERROR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace pellmora::base {

class Error;

// The payload of a non-empty Error. Subclass it for errors that carry data; instances are
// immutable once wrapped in an Error and may be shared between threads.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  // The error's text.
  virtual std::string Message() const = 0;
  // The errors this one wraps, in order (empty when it wraps none).
  virtual std::vector<Error> Unwrap() const;
};

class Error {
 public:
  // The empty (success) value.
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorDetail> detail) : detail_(std::move(detail)) {}

  // True for a failure.
  explicit operator bool() const { return detail_ != nullptr; }
  bool ok() const { return detail_ == nullptr; }

  // The text; empty for success.
  std::string Message() const { return detail_ ? detail_->Message() : std::string(); }
  // The wrapped errors (empty for success or a leaf).
  std::vector<Error> Unwrap() const;

  const ErrorDetail* detail() const { return detail_.get(); }
  const std::shared_ptr<const ErrorDetail>& shared_detail() const { return detail_; }

  // Identity: the same error value (not equal texts).
  friend bool operator==(const Error& a, const Error& b) { return a.detail_ == b.detail_; }

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

// A fixed error with the given text. Compare results with Is; two calls give distinct errors.
Error NewError(std::string text);

// Makes an error of kind T (derived from ErrorDetail) from the arguments.
template <typename T, typename... Args>
Error MakeError(Args&&... args) {
  static_assert(std::is_base_of_v<ErrorDetail, T>);
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// Reports whether target is err itself or is found in err's tree of wrapped errors.
// Is(x, Error()) is true only for an empty x.
bool Is(const Error& err, const Error& target);

// Finds the first error of kind T in err's tree (depth first, in wrap order); nullptr if none.
// The pointer lives as long as err.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.detail())) return p;
  for (const Error& e : err.Unwrap()) {
    if (auto* p = As<T>(e)) return p;
  }
  return nullptr;
}

// Joins errors into one: empty members are dropped; none left gives the empty error. The text is
// the members' texts, one per line. Is/As see every member.
Error Join(std::vector<Error> errs);
template <typename... E>
Error Join(const Error& first, const E&... rest) {
  return Join(std::vector<Error>{first, rest...});
}

// An argument of Errorf: a string, a number, a bool or an Error. For %T pass the type's name.
class FormatArg {
 public:
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kError };
  FormatArg(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}
  FormatArg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  FormatArg(const Error& e) : kind_(Kind::kError), err_(e) {}
  FormatArg(bool b) : kind_(Kind::kBool), int_(b) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) FormatArg(T v)
      : kind_(Kind::kInt), int_(v) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
      FormatArg(T v)
      : kind_(Kind::kUint), uint_(v) {}
  FormatArg(double v) : kind_(Kind::kDouble), double_(v) {}

  Kind kind() const { return kind_; }
  const std::string& str() const { return str_; }
  const Error& err() const { return err_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double double_value() const { return double_; }

 private:
  Kind kind_;
  std::string str_;
  Error err_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double double_ = 0;
};

// Formats like Go's fmt: %v and %s (default text), %d, %q (Go-quoted string, printable Unicode
// kept), %w (an Error's text; the error stays recognisable through Is/As — several %w allowed),
// %x (lowercase hex of integers), %T (the argument's text: callers pass the type name), %%. A
// missing argument prints "%!v(MISSING)".
std::string Sprintf(std::string_view format, const std::vector<FormatArg>& args);

// Builds an error whose text is Sprintf(format, args...) and that wraps every %w argument.
Error Errorf(std::string_view format, const std::vector<FormatArg>& args);
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  return Errorf(format, std::vector<FormatArg>{FormatArg(args)...});
}
template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return Sprintf(format, std::vector<FormatArg>{FormatArg(args)...});
}

// Go's strconv.Quote: double quotes, escapes for quotes, backslashes, control and invalid bytes;
// printable Unicode kept as is.
std::string Quote(std::string_view s);

// Wraps err with a context prefix: "<context>: <err>". Returns the empty error for an empty err.
Error Wrap(const Error& err, std::string_view context);

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_ERROR_H_
