#pragma once

// The XML-RPC call shared by the cycler and spectrometer libraries: one call with a deadline over
// the XML-RPC client library, and the bounded reading of its reply. Compiled into each library
// with hidden symbols; nothing of it is part of their public interfaces.

#include <xmlrpcpp/XmlRpcValue.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace kx::device::xmlrpc {

/// Largest reply body read (header and body each); a longer one fails the call.
inline constexpr std::size_t MAX_REPLY_BYTES = std::size_t{1} << 20;
/// Deepest nesting of values in a reply (a plain value is depth 1); a deeper one fails the call.
inline constexpr int MAX_REPLY_DEPTH = 64;
/// Time a call may take, from sending the request to the last byte of the reply.
inline constexpr std::chrono::milliseconds CALL_TIMEOUT{10000};

/// What a call or a reply body gave.
enum class Outcome {
  reply,   ///< a value
  fault,   ///< an XML-RPC fault (its value is the fault struct)
  failed,  ///< no connection, no reply in time, a reply out of bounds or unreadable
};

/// Whether a reply body may be handed to the client library's parser: at most MAX_REPLY_BYTES,
/// every tag properly nested, no comment, CDATA section or declaration, no "<" inside a tag or
/// processing instruction, and values nested at most MAX_REPLY_DEPTH deep.
bool reply_within_bounds(const std::string& body);

/// Reads a methodResponse body as the call does: the bounds first, then the client library's
/// parser.
Outcome parse_reply(const std::string& body, XmlRpc::XmlRpcValue& result);

/// One XML-RPC endpoint (host, port, the client library's default request path) with one
/// connection kept between calls. Not for concurrent use.
class Client {
 public:
  Client(const std::string& host, int port, std::chrono::milliseconds timeout = CALL_TIMEOUT);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// One request. params: an array gives one parameter per element, an invalid value none, any
  /// other value one parameter. On Outcome::failed the connection is closed and result is
  /// invalid.
  Outcome call(const std::string& method, const XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result);

 private:
  class Connection;
  friend Outcome parse_reply(const std::string& body, XmlRpc::XmlRpcValue& result);
  std::unique_ptr<Connection> connection;
  std::chrono::milliseconds timeout;
};

/// Seconds since the epoch of the instant a dateTime value names, read in the local time zone.
/// The client library delivers the year in full and the month from 1; both are brought to the
/// C library's form first. -1 when mktime rejects the calendar time or the instant does not fit
/// in a nanosecond count of 64 bits.
std::int64_t seconds_since_epoch(const struct tm& delivered);

}  // namespace kx::device::xmlrpc
