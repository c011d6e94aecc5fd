#pragma once

#include <exception>
#include <string>

namespace kx::information_model {

/// A failure of the event store's database; what() is the database library's description.
class EventDAOException : public std::exception {
public:
  explicit EventDAOException(std::string text);
  ~EventDAOException() override;
  const char* what() const noexcept override;

private:
  std::string message_;
};

} // namespace kx::information_model
