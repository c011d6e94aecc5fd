#include "kx/device/xmlrpc/timed_call.hpp"

#include <xmlrpcpp/XmlRpcClient.h>
#include <xmlrpcpp/XmlRpcUtil.h>

#include <poll.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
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

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t digits_at(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  return at - start;
}

bool whole_int(std::string_view text) {
  text = trimmed(text);
  std::size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++at;
  if (at == text.size()) return false;
  const long long bound = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  long long value = 0;
  for (; at < text.size(); ++at) {
    if (!is_digit(text[at])) return false;
    value = value * 10 + (text[at] - '0');
    if (value > bound) return false;
  }
  return true;
}

bool whole_double(std::string_view text) {
  text = trimmed(text);
  std::size_t at = 0;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++at;
  std::string word;
  for (std::size_t i = at; i < text.size() && word.size() <= 8; ++i)
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  if (word == "nan" || word == "inf" || word == "infinity") return true;
  std::size_t digits = digits_at(text, at);
  if (at < text.size() && text[at] == '.') {
    ++at;
    digits += digits_at(text, at);
  }
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    if (digits_at(text, at) == 0) return false;
  }
  if (at != text.size()) return false;
  // Decimal digits only, so the C library's conversion reads all of it; beyond the range of a
  // double it gives infinity.
  return std::isfinite(std::strtod(std::string(text).c_str(), nullptr));
}

bool whole_boolean(std::string_view text) {
  text = trimmed(text);
  return text == "0" || text == "1";
}

/// The decimal value of the header's Content-Length field (any case); none when it is absent
/// or no number of at most ten digits.
std::optional<std::size_t> content_length(std::string_view header) {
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
    text = trimmed(text.substr(FIELD.size()));
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::size_t value = 0;
    for (const char digit : text) {
      if (!is_digit(digit)) return std::nullopt;
      value = value * 10 + static_cast<std::size_t>(digit - '0');
    }
    return value;
  }
  return std::nullopt;
}

/// Whether the status line is "HTTP/<major>.<minor> 200", with or without a reason.
bool status_ok(std::string_view header) {
  static constexpr std::string_view NAME = "HTTP/";
  if (header.substr(0, NAME.size()) != NAME) return false;
  std::size_t at = NAME.size();
  if (digits_at(header, at) == 0 || at >= header.size() || header[at] != '.') return false;
  ++at;
  if (digits_at(header, at) == 0 || at >= header.size() || header[at] != ' ') return false;
  ++at;
  if (header.substr(at, 3) != "200") return false;
  at += 3;
  return at < header.size() && (header[at] == ' ' || header[at] == '\r' || header[at] == '\n');
}

}  // namespace

bool values_whole(const std::string& body) {
  enum class Kind { other, integer, real, boolean };
  std::size_t at = 0;
  while ((at = body.find('<', at)) != std::string::npos) {
    const std::size_t end = body.find('>', at + 1);
    if (end == std::string::npos) return true;  // no element: the bounds refuse the body
    std::string_view tag(body.data() + at + 1, end - at - 1);
    at = end + 1;
    if (tag.empty() || tag.front() == '/' || tag.front() == '?' || tag.front() == '!') continue;
    const bool empty = tag.back() == '/';
    if (empty) tag.remove_suffix(1);
    std::size_t name_end = 0;
    while (name_end < tag.size() && !is_blank(tag[name_end])) ++name_end;
    const std::string_view name = tag.substr(0, name_end);
    const Kind kind = name == "i4" || name == "int" ? Kind::integer
                      : name == "double"           ? Kind::real
                      : name == "boolean"          ? Kind::boolean
                                                   : Kind::other;
    if (kind == Kind::other) continue;
    if (empty) return false;
    const std::size_t next = body.find('<', at);
    const std::string_view text(body.data() + at, (next == std::string::npos ? body.size() : next) - at);
    const bool whole = kind == Kind::integer ? whole_int(text) : kind == Kind::real ? whole_double(text) : whole_boolean(text);
    if (!whole) return false;
  }
  return true;
}

void ReplyReader::reset() {
  current = State::header;
  header.clear();
  searched = 0;
  length = 0;
  content.clear();
  behind = false;
}

ReplyReader::State ReplyReader::take(std::string_view slice, bool ended) {
  switch (current) {
    case State::header:
      header.append(slice);
      return current = take_header(ended);
    case State::body:
      content.append(slice);
      return current = take_body(ended);
    case State::complete:
      if (!slice.empty()) behind = true;
      return current;
    case State::refused:
      break;
  }
  return current;
}

ReplyReader::State ReplyReader::take_header(bool ended) {
  // The end not found up to searched: it may still begin in the last three bytes.
  const std::size_t from = searched > 3 ? searched - 3 : 0;
  const std::size_t crlf = header.find("\r\n\r\n", from);
  const std::size_t lf = header.find("\n\n", from);
  std::size_t start = std::string::npos;
  if (lf < crlf) {
    start = lf + 2;
  } else if (crlf != std::string::npos) {
    start = crlf + 4;
  }
  searched = header.size();
  if (start == std::string::npos || start > limit) {
    if (ended || header.size() > limit) {
      header.clear();
      return State::refused;
    }
    return State::header;
  }
  const std::string_view fields = std::string_view(header).substr(0, start);
  const std::optional<std::size_t> announced = content_length(fields);
  if (!status_ok(fields) || !announced || *announced == 0 || *announced > limit) {
    header.clear();
    return State::refused;
  }
  length = *announced;
  content = header.substr(start);
  header.clear();
  return take_body(ended);
}

ReplyReader::State ReplyReader::take_body(bool ended) {
  if (content.size() < length) {
    if (ended) {
      content.clear();
      return State::refused;
    }
    return State::body;
  }
  if (content.size() > length) {
    behind = true;
    content.resize(length);
  }
  return State::complete;
}

/// The client library's client with bounded reading: the reply goes through a ReplyReader, so
/// that a header or body beyond MAX_REPLY_BYTES, or a status other than 200, fails the call.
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

  /// Before each request.
  void begin() { reader.reset(); }
  const ReplyReader& reply() const { return reader; }

  /// Parses a complete body: the bounds, whether its values are whole, the client library's
  /// parser.
  Outcome parse(std::string body, XmlRpc::XmlRpcValue& result) {
    Outcome outcome = Outcome::failed;
    if (reply_within_bounds(body)) {
      const bool whole = values_whole(body);
      _response = std::move(body);
      _isFault = false;
      const bool parsed = parseResponse(result);
      if (parsed && _isFault) {
        outcome = Outcome::fault;
      } else if (!whole) {
        outcome = Outcome::malformed;
      } else if (parsed) {
        outcome = Outcome::reply;
      }
    }
    _response.clear();
    if (outcome == Outcome::failed || outcome == Outcome::malformed) result.clear();
    return outcome;
  }

 protected:
  // The client library's own reading loops while bytes keep arriving, past any deadline and
  // without a bound; this reads at most READ_SLICE bytes per event into the reader.
  bool readHeader() override { return read_reply(); }
  bool readResponse() override { return read_reply(); }

 private:
  static constexpr std::size_t READ_SLICE = 64 * 1024;

  bool read_reply() {
    std::string slice;
    const bool readable = read_available(slice);
    if (!readable || (_eof && slice.empty() && reader.state() == ReplyReader::State::header && reader.held() == 0)) {
      // A kept connection that the peer closed meanwhile: one more try on a new one.
      if (getKeepOpen() && reader.held() == 0 && slice.empty() && _sendAttempts++ == 0) {
        XmlRpc::XmlRpcSource::close();
        _connectionState = NO_CONNECTION;
        _eof = false;
        return setupConnection();
      }
      return refuse();
    }
    switch (reader.take(slice, _eof)) {
      case ReplyReader::State::header:
        return true;
      case ReplyReader::State::body:
        _connectionState = READ_RESPONSE;
        return true;
      case ReplyReader::State::complete:
        _connectionState = IDLE;
        return false;  // the reply is complete: the dispatcher stops watching
      case ReplyReader::State::refused:
        break;
    }
    return refuse();
  }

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

  bool refuse() {
    reader.reset();
    close();
    return false;
  }

  ReplyReader reader;
};

Outcome parse_reply(const std::string& body, XmlRpc::XmlRpcValue& result) {
  silence_client_library();
  Client::Connection reader("", 0);
  return reader.parse(body, result);
}

Client::Client(const std::string& host, int port, std::chrono::milliseconds timeout)
    : timeout(timeout) {
  silence_client_library();
  connection = std::make_unique<Connection>(host, port);
}

Client::~Client() = default;

Outcome Client::call(const std::string& method, const XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result) {
  return call(method, params, result, std::chrono::steady_clock::now() + timeout);
}

Outcome Client::call(const std::string& method, const XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result,
                     std::chrono::steady_clock::time_point until) {
  using Clock = std::chrono::steady_clock;
  result.clear();
  const auto deadline = std::min(Clock::now() + timeout, until);
  if (Clock::now() >= deadline) return Outcome::silent;
  connection->drop_if_stale();
  connection->begin();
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
      return Outcome::silent;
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
    return Outcome::silent;
  }
  const bool trailing = connection->reply().trailing();
  const Outcome outcome = connection->parse(connection->reply().body(), result);
  // Bytes behind the body would be read as the next reply's header.
  if (outcome == Outcome::failed || trailing) connection->close();
  return outcome;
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
