#pragma once

#include <exception>
#include <string>

namespace kx::information_model {

class Path;

/// A name or path text that is not well formed. what() is "Invalid path: " followed by the text.
class InvalidPathException : public std::exception {
public:
  explicit InvalidPathException(const std::string& text);
  const char* what() const noexcept override;

private:
  std::string message_;
};

/// A path that leads to no node. what() is "Path not found: " followed by the path text.
class PathNotFoundException : public std::exception {
public:
  explicit PathNotFoundException(const Path& path);
  const char* what() const noexcept override;

private:
  std::string message_;
};

/// A value of another type than the operation needs. what() is "Bad value type.".
class BadValueTypeException : public std::exception {
public:
  ~BadValueTypeException() override;
  const char* what() const noexcept override;
};

} // namespace kx::information_model
