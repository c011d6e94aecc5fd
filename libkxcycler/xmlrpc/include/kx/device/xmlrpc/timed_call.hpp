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
#include <string_view>

namespace kx::device::xmlrpc {

/// Largest reply body read (header and body each); a longer one fails the call.
inline constexpr std::size_t MAX_REPLY_BYTES = std::size_t{1} << 20;
/// Deepest nesting of values in a reply (a plain value is depth 1); a deeper one fails the call.
inline constexpr int MAX_REPLY_DEPTH = 64;
/// Time a call may take, from sending the request to the last byte of the reply.
inline constexpr std::chrono::milliseconds CALL_TIMEOUT{10000};

/// What a call or a reply body gave.
enum class Outcome {
  reply,      ///< a value
  fault,      ///< an XML-RPC fault (its value is the fault struct)
  malformed,  ///< a reply holding a number or boolean whose text is not read whole: of the wrong kind
  silent,     ///< no complete reply within the deadline
  failed,     ///< no connection, a status other than 200, a reply out of bounds or unreadable
};

/// Whether a reply body may be handed to the client library's parser: at most MAX_REPLY_BYTES,
/// every tag properly nested, no comment, CDATA section or declaration, no "<" inside a tag or
/// processing instruction, and values nested at most MAX_REPLY_DEPTH deep.
bool reply_within_bounds(const std::string& body);

/// Whether every int, i4, double and boolean element of a body holds its whole value, which the
/// client library reads by its leading characters only: an int a decimal of 32 bits, a double a
/// decimal number that does not overflow (or the words nan and inf, which the encoders write for
/// values that are not finite), a boolean 0 or 1; blanks around the text are allowed.
bool values_whole(const std::string& body);

/// Reads a methodResponse body as the call does: the bounds first, then the client library's
/// parser; a reply whose values are not whole is malformed.
Outcome parse_reply(const std::string& body, XmlRpc::XmlRpcValue& result);

/// The HTTP reply to one request, taken in the slices in which it arrives: a status line with
/// the status 200, header fields up to the blank line (CR LF CR LF, or LF LF) of at most limit
/// bytes with a Content-Length of 1 to limit, then that many bytes of body. Any other status, a
/// header beyond limit without its end, a length missing or out of range, or an end of the
/// connection before the body is whole refuses the reply. Bytes behind the body are not taken
/// into it, only noted.
class ReplyReader {
 public:
  enum class State { header, body, complete, refused };

  explicit ReplyReader(std::size_t limit = MAX_REPLY_BYTES) : limit(limit) {}

  /// Takes one slice; ended: the peer closed the connection after it. The state after it.
  State take(std::string_view slice, bool ended);
  State state() const { return current; }
  /// The body: whole once complete.
  const std::string& body() const { return content; }
  /// Whether bytes came behind the body.
  bool trailing() const { return behind; }
  /// Bytes held so far, of the header or the body.
  std::size_t held() const { return header.size() + content.size(); }
  /// Ready for the next reply.
  void reset();

 private:
  State take_header(bool ended);
  State take_body(bool ended);

  std::size_t limit;
  State current = State::header;
  std::string header;
  /// Where the search for the header's end goes on.
  std::size_t searched = 0;
  std::size_t length = 0;
  std::string content;
  bool behind = false;
};

/// One XML-RPC endpoint (host, port, the client library's default request path) with one
/// connection kept between calls. Not for concurrent use.
class Client {
 public:
  Client(const std::string& host, int port, std::chrono::milliseconds timeout = CALL_TIMEOUT);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// One request within the client's time-out. params: an array gives one parameter per
  /// element, an invalid value none, any other value one parameter. On Outcome::silent and failed the
  /// connection is closed; on silent, failed and malformed result is invalid.
  Outcome call(const std::string& method, const XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result);
  /// The same within the client's time-out and at most until deadline: an operation of several
  /// calls gives all of them one deadline.
  Outcome call(const std::string& method, const XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result,
               std::chrono::steady_clock::time_point deadline);
  std::chrono::milliseconds call_timeout() const { return timeout; }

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
