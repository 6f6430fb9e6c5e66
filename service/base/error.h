#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// An error value: a message and an optional wrapped cause. An empty Error means "no error",
// so functions return it by value and callers test it like a pointer. Errors are compared by
// identity (Is), which is how sentinel errors such as a stop request are recognised after
// they have been wrapped.
class Error {
 public:
  Error() = default;

  static Error New(std::string message);
  // "prefix: cause" — the chained form every caller prints.
  static Error Wrap(std::string prefix, const Error& cause);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The whole chain, "prefix: cause: inner cause". Empty for no error.
  std::string message() const;
  // The wrapped error, or an empty Error.
  Error cause() const;

  // True when target is this error or any error in its cause chain.
  bool Is(const Error& target) const;

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A value or an error, for operations whose success carries a result.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return error_.ok(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  T& value() { return value_; }
  const T& value() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_{};
  Error error_;
};

}  // namespace base
