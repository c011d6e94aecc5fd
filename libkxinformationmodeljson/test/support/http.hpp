#pragma once

#include <string>
#include <vector>

namespace kx::information_model::json::test {

struct HttpAnswer {
  int exit_code = -1;
  std::string status;   // the status line
  std::string headers;  // all header lines
  std::string body;     // de-chunked
};

/// One request with curl to the target as written (no globbing, dot segments kept).
HttpAnswer curl(const std::string& url, std::vector<std::string> options = {});

/// The value of the header, empty when absent.
std::string header(const HttpAnswer& answer, const std::string& name);

/// Every byte but the unreserved ones percent-encoded.
std::string encoded(const std::string& text);

} // namespace kx::information_model::json::test
