// Errors are values. An `error` is empty (success) or carries a fixed text, an
// optional identity and an optional wrapped cause. Named errors are global
// constants made with `namedError`; `is` compares identities through any
// wrapping, so "acquire control primary lock: <cause>" still `is` its cause.
// Values are immutable and cheap to copy (shared, reference-counted state).
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

class error {
 public:
  error() = default;  // success

  // A fresh error with its own text and no identity.
  static error make(std::string text);
  // An operating-system error: text as strerror gives it, and `osCode` kept so
  // callers can tell ENOENT and friends apart.
  static error fromErrno(int code);

  explicit operator bool() const { return state_ != nullptr; }
  bool ok() const { return state_ == nullptr; }

  // The full text: own text, then ": " and the cause's text for wrapped errors.
  std::string text() const;
  // OS error code found anywhere in the chain, 0 when none.
  int osCode() const;
  // The directly wrapped cause (empty when none).
  error cause() const;

  // A copy of `base` (same text, identity and cause) carrying one number for
  // the caller, for refusals that must say more than their identity (a
  // cutoff time, a limit). `detail` finds the first one through any wrapping.
  static error withDetail(const error& base, std::int64_t detail);
  std::optional<std::int64_t> detail() const;

  // True when this error or any error it wraps is `target` (same identity).
  bool is(const error& target) const;

  friend bool operator==(const error& a, const error& b) { return a.state_ == b.state_; }

 private:
  struct state {
    std::string text;
    int osCode = 0;
    std::optional<std::int64_t> detail;
    std::shared_ptr<const state> cause;
    const state* identity = nullptr;  // the named error this one is, when any
  };
  explicit error(std::shared_ptr<const state> s) : state_(std::move(s)) {}

  std::shared_ptr<const state> state_;

  friend error namedError(std::string text);
  friend error wrap(const error& cause, std::string_view step);
};

// A named error: compare with `err.is(errSomething)`.
error namedError(std::string text);

// "step: <cause text>". Wrapping an empty error gives an empty error.
error wrap(const error& cause, std::string_view step);

inline error makeError(std::string text) { return error::make(std::move(text)); }

// result<T>: a value or an error, with the interface of std::expected<T, error>.
template <class T>
class result {
 public:
  result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  result(platform::error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT: implicit by design

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const platform::error& error() const { return std::get<1>(v_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, platform::error> v_;
};

}  // namespace platform
