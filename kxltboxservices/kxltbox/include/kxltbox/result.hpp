#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kxltbox {

/// The failure of an operation, described by a text for people.
class Error {
 public:
  explicit Error(std::string message) : text(std::move(message)) {}
  const std::string& message() const { return text; }

 private:
  std::string text;
};

/// A value of T or the Error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : content(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : content(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return content.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(content); }
  const T& value() const { return std::get<0>(content); }
  /// Only for a failed result.
  const Error& error() const { return std::get<1>(content); }

 private:
  std::variant<T, Error> content;
};

/// Success or the Error of an operation that yields nothing.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : failure(std::move(error)) {}

  bool ok() const { return !failure.has_value(); }
  explicit operator bool() const { return ok(); }
  /// Only for a failed result.
  const Error& error() const { return *failure; }

 private:
  std::optional<Error> failure;
};

}  // namespace kxltbox
