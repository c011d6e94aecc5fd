#pragma once

#include <exception>
#include <string>

namespace kx::information_model::json {

/// A bad parameter or filter of an event query; answered with status 400 and the text.
class EventQueryException : public std::exception {
public:
  explicit EventQueryException(std::string message);
  ~EventQueryException() override;
  const char* what() const noexcept override;

private:
  std::string message;
};

} // namespace kx::information_model::json
