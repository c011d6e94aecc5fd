#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::json::detail {

inline const std::string JSON_CONTENT_TYPE = "application/json; charset=utf-8";

/// Sends a reply whose body is complete before the first byte goes out; chunked.
inline void send_reply(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                       const std::string& content_type, const std::string& body) {
  response.setStatusAndReason(status);
  response.setChunkedTransferEncoding(true);
  response.setContentType(content_type);
  std::ostream& out = response.send();
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  out.flush();
}

inline void send_json_reply(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                            const std::string& body) {
  send_reply(response, status, JSON_CONTENT_TYPE, body);
}

/// The item or event path of a request: its path segments after the second one. Each must be
/// one element of a path (a name, "." or ".."); InvalidPathException otherwise.
inline Path path_of_segments(const std::vector<std::string>& segments) {
  Path path;
  for (std::size_t i = 2; i < segments.size(); ++i) {
    if (segments[i].find('/') != std::string::npos) {
      throw InvalidPathException(segments[i]);
    }
    path /= Path(segments[i]);
  }
  return path;
}

} // namespace kx::information_model::json::detail
