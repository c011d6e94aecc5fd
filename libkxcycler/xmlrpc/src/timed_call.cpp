#include "kx/device/xmlrpc/timed_call.hpp"

#include <xmlrpcpp/XmlRpcClient.h>
#include <xmlrpcpp/XmlRpcUtil.h>

#include <poll.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <optional>
#include <limits>
#include <string_view>
#include <vector>

namespace kx::device::xmlrpc {

namespace {

/// Element nesting allowed around MAX_REPLY_DEPTH values (array and data, or struct and member,
/// per level, and the envelope).
constexpr std::size_t MAX_ELEMENT_DEPTH = 4 * MAX_REPLY_DEPTH + 8;

/// The client library reports every failed call on standard error, with the whole reply; the
/// calls' outcomes say all of it, so its reports are dropped.
class Silent : public XmlRpc::XmlRpcErrorHandler, public XmlRpc::XmlRpcLogHandler {
 public:
  void error(const char*) override {}
  void log(int, const char*) override {}
};

void silence_client_library() {
  static const bool installed = [] {
    static Silent silent;
    XmlRpc::XmlRpcErrorHandler::setErrorHandler(&silent);
    XmlRpc::XmlRpcLogHandler::setLogHandler(&silent);
    XmlRpc::setVerbosity(0);
    return true;
  }();
  (void)installed;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool reply_within_bounds(const std::string& body) {
  if (body.size() > MAX_REPLY_BYTES) return false;
  std::vector<std::string_view> open;
  int value_depth = 0;
  std::size_t at = 0;
  while ((at = body.find('<', at)) != std::string::npos) {
    const std::size_t end = body.find('>', at + 1);
    if (end == std::string::npos) return false;
    std::string_view tag(body.data() + at + 1, end - at - 1);
    at = end + 1;
    // Every "<" must open a tag both this scan and the client library's parser see.
    if (tag.empty() || tag.find('<') != std::string_view::npos) return false;
    if (tag.front() == '?') {
      if (tag.size() < 2 || tag.back() != '?') return false;
      continue;
    }
    if (tag.front() == '!') return false;
    const bool closing = tag.front() == '/';
    if (closing) tag.remove_prefix(1);
    const bool empty = !closing && !tag.empty() && tag.back() == '/';
    if (empty) tag.remove_suffix(1);
    std::size_t name_end = 0;
    while (name_end < tag.size() && !is_blank(tag[name_end])) ++name_end;
    const std::string_view name = tag.substr(0, name_end);
    if (name.empty()) return false;
    if (closing) {
      for (std::size_t i = name_end; i < tag.size(); ++i)
        if (!is_blank(tag[i])) return false;
      if (open.empty() || open.back() != name) return false;
      open.pop_back();
      if (name == "value") --value_depth;
      continue;
    }
    if (empty) continue;
    if (open.size() >= MAX_ELEMENT_DEPTH) return false;
    open.push_back(name);
    if (name == "value" && ++value_depth > MAX_REPLY_DEPTH) return false;
  }
  return open.empty();
}

/// The client library's client with bounded reading: a header or body beyond MAX_REPLY_BYTES
/// closes the connection, which fails the call.
class Client::Connection : public XmlRpc::XmlRpcClient {
 public:
  Connection(const std::string& host, int port) : XmlRpc::XmlRpcClient(host.c_str(), port) {}

  bool done() const { return _connectionState == IDLE || _connectionState == NO_CONNECTION; }

  /// A kept connection on which anything arrived after its last reply (a late or foreign reply,
  /// noise, the peer's close) is closed: those bytes must not be read as the next call's reply.
  void drop_if_stale() {
    if (_connectionState != IDLE || getfd() < 0) return;
    pollfd ready{getfd(), POLLIN, 0};
    if (::poll(&ready, 1, 0) != 0) close();
  }
  bool lost() const { return _connectionState == NO_CONNECTION; }

  /// Parses the complete body held by the client.
  Outcome parse(XmlRpc::XmlRpcValue& result) {
    const bool trailing = _response.size() != static_cast<std::size_t>(_contentLength);
    if (trailing) _response.resize(static_cast<std::size_t>(_contentLength));
    Outcome outcome = Outcome::failed;
    if (reply_within_bounds(_response)) {
      _isFault = false;
      if (parseResponse(result)) outcome = _isFault ? Outcome::fault : Outcome::reply;
    }
    _response.clear();
    // Bytes beyond the announced length would be read as the next reply's header.
    if (outcome == Outcome::failed || trailing) close();
    if (outcome == Outcome::failed) result.clear();
    return outcome;
  }

  /// Reads a body outside a call (the client is never connected for this).
  Outcome parse_body(const std::string& body, XmlRpc::XmlRpcValue& result) {
    _response = body;
    _contentLength = static_cast<int>(std::min<std::size_t>(body.size(), INT_MAX));
    return parse(result);
  }

 protected:
  // The client library's own reading loops while bytes keep arriving, past any deadline and
  // without a bound; these read at most READ_SLICE bytes per event and keep to MAX_REPLY_BYTES.

  bool readHeader() override {
    if (!read_available(_header) || (_eof && _header.empty())) {
      // A kept connection that the peer closed meanwhile: one more try on a new one.
      if (getKeepOpen() && _header.empty() && _sendAttempts++ == 0) {
        XmlRpc::XmlRpcSource::close();
        _connectionState = NO_CONNECTION;
        _eof = false;
        return setupConnection();
      }
      return refuse();
    }
    std::size_t body = _header.find("\r\n\r\n");
    const std::size_t bare = _header.find("\n\n");
    if (bare < body) {
      body = bare + 2;
    } else if (body != std::string::npos) {
      body += 4;
    }
    if (body == std::string::npos) {
      if (_eof || _header.size() > MAX_REPLY_BYTES) return refuse();
      return true;
    }
    const std::optional<std::size_t> length = content_length(std::string_view(_header).substr(0, body));
    if (!length || *length == 0 || *length > MAX_REPLY_BYTES) return refuse();
    _contentLength = static_cast<int>(*length);
    _response = _header.substr(body);
    _header.clear();
    _connectionState = READ_RESPONSE;
    return true;
  }

  bool readResponse() override {
    if (_response.size() < static_cast<std::size_t>(_contentLength)) {
      if (!read_available(_response) || _response.size() > MAX_REPLY_BYTES) return refuse();
      if (_response.size() < static_cast<std::size_t>(_contentLength)) {
        if (_eof) return refuse();
        return true;
      }
    }
    _connectionState = IDLE;
    return false;  // the reply is complete: the dispatcher stops watching
  }

 private:
  static constexpr std::size_t READ_SLICE = 64 * 1024;

  /// Appends what the socket holds, at most READ_SLICE bytes; false on a read error.
  bool read_available(std::string& into) {
    char buffer[4096];
    for (std::size_t taken = 0; taken < READ_SLICE;) {
      const ssize_t count = ::read(getfd(), buffer, sizeof buffer);
      if (count > 0) {
        into.append(buffer, static_cast<std::size_t>(count));
        taken += static_cast<std::size_t>(count);
      } else if (count == 0) {
        _eof = true;
        return true;
      } else {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      }
    }
    return true;
  }

  /// The decimal value of the header's Content-Length field (any case); none when it is absent
  /// or no number of at most ten digits.
  static std::optional<std::size_t> content_length(std::string_view header) {
    static constexpr std::string_view FIELD = "content-length:";
    for (std::size_t line = 0; line < header.size();) {
      std::size_t end = header.find('\n', line);
      if (end == std::string_view::npos) end = header.size();
      std::string_view text = header.substr(line, end - line);
      line = end + 1;
      if (text.size() < FIELD.size()) continue;
      bool named = true;
      for (std::size_t i = 0; i < FIELD.size() && named; ++i)
        named = std::tolower(static_cast<unsigned char>(text[i])) == FIELD[i];
      if (!named) continue;
      text.remove_prefix(FIELD.size());
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
      while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
      if (text.empty() || text.size() > 10) return std::nullopt;
      std::size_t value = 0;
      for (const char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(digit - '0');
      }
      return value;
    }
    return std::nullopt;
  }

  bool refuse() {
    _header.clear();
    _response.clear();
    close();
    return false;
  }
};

Outcome parse_reply(const std::string& body, XmlRpc::XmlRpcValue& result) {
  silence_client_library();
  Client::Connection reader("", 0);
  return reader.parse_body(body, result);
}

Client::Client(const std::string& host, int port, std::chrono::milliseconds timeout)
    : timeout(timeout) {
  silence_client_library();
  connection = std::make_unique<Connection>(host, port);
}

Client::~Client() = default;

Outcome Client::call(const std::string& method, const XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result) {
  using Clock = std::chrono::steady_clock;
  result.clear();
  const auto deadline = Clock::now() + timeout;
  connection->drop_if_stale();
  if (!connection->executeNonBlock(method.c_str(), params)) {
    connection->close();
    return Outcome::failed;
  }
  // The dispatcher may wait one whole time it was given beyond its end: short slices keep the
  // call within its deadline.
  constexpr auto slice = std::chrono::milliseconds(10);
  while (!connection->done()) {
    const auto now = Clock::now();
    if (now >= deadline) {
      connection->close();
      return Outcome::failed;
    }
    const auto wait = std::min<Clock::duration>(deadline - now, slice);
    connection->_disp.work(std::chrono::duration<double>(wait).count());
    // The dispatcher returns before its time only when it watches nothing any more; a
    // connection it dropped without closing would never finish.
    if (!connection->done() && Clock::now() - now < wait / 2) {
      connection->close();
      return Outcome::failed;
    }
  }
  if (connection->lost()) return Outcome::failed;
  if (Clock::now() > deadline) {
    // Complete, but after its time: the call has failed all the same.
    connection->close();
    return Outcome::failed;
  }
  return connection->parse(result);
}

std::int64_t seconds_since_epoch(const struct tm& delivered) {
  const long long year = static_cast<long long>(delivered.tm_year) - 1900;
  const long long month = static_cast<long long>(delivered.tm_mon) - 1;
  if (year < INT_MIN || month < INT_MIN) return -1;
  struct tm local {};
  local.tm_year = static_cast<int>(year);
  local.tm_mon = static_cast<int>(month);
  local.tm_mday = delivered.tm_mday;
  local.tm_hour = delivered.tm_hour;
  local.tm_min = delivered.tm_min;
  local.tm_sec = delivered.tm_sec;
  local.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&local);
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000000000;
  if (seconds == static_cast<std::time_t>(-1) || seconds > limit || seconds < -limit) return -1;
  return static_cast<std::int64_t>(seconds);
}

}  // namespace kx::device::xmlrpc
