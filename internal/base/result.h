// Result<T>: a value or an Error, never both.
#ifndef PELLMORA_INTERNAL_BASE_RESULT_H_
#define PELLMORA_INTERNAL_BASE_RESULT_H_

#include <cassert>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace pellmora::base {

template <typename T>
class [[nodiscard]] Result {
 public:
  // A success holding value.
  Result(T value) : value_(std::move(value)) {}
  // A failure; err must not be empty.
  Result(Error err) : err_(std::move(err)) { assert(err_); }

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  // The failure (empty on success).
  const Error& error() const { return err_; }

  // The value; only on success.
  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_RESULT_H_
