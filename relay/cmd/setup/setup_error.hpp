// Errors as values for the setup tool: an empty `error` is success, otherwise
// it carries the text the operator sees and, for an operating-system failure,
// its errno. `result<T>` holds either a value or an error.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace setup {

class error {
 public:
  error() = default;  // success
  explicit error(std::string text, int osCode = 0) : text_(std::move(text)), osCode_(osCode) {}

  // "<operation> <path>: <strerror text>", the form the operator sees for a
  // failed system call.
  static error system(std::string_view operation, std::string_view path, int code);

  explicit operator bool() const { return !text_.empty(); }
  const std::string& text() const { return text_; }
  int osCode() const { return osCode_; }

 private:
  std::string text_;
  int osCode_ = 0;
};

template <class T>
class result {
 public:
  result(T value) : v_(std::move(value)) {}
  result(setup::error err) : v_(std::move(err)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const setup::error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, setup::error> v_;
};

}  // namespace setup
