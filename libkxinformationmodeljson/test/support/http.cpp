/*
 * Test helpers for HTTP requests. curl runs the curl tool as a child process and splits its raw
 * output at the first blank line into status line, header lines and body. header reads one
 * header's value from those lines, and encoded percent-encodes text.
 */
#include "support/http.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <regex>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/temp_dir.hpp"

namespace kx::information_model::json::test {

HttpAnswer curl(const std::string& url, std::vector<std::string> options) {
  testsupport::TempDir dir;
  // -i puts the response head into the output so it can be split. -g and --path-as-is pass the URL
  // through unchanged. The 20-second transfer limit stays below the 30-second wait below.
  std::vector<std::string> argv{"curl", "-s", "-i", "-g", "--path-as-is", "--max-time", "20"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  testsupport::ChildProcess process(argv, {}, dir.file("out"));
  HttpAnswer answer;
  // When the process has not ended within the wait, the exit code stays -1.
  answer.exit_code = process.wait(std::chrono::seconds(30)).value_or(-1);
  const std::string output = process.output();
  const std::string::size_type end = output.find("\r\n\r\n");
  // Without the blank line that ends a head, the answer keeps only the exit code, with empty
  // status, headers and body.
  if (end == std::string::npos) {
    return answer;
  }
  // The head keeps the CRLF of its last header line. For example, "HTTP/1.1 200 OK\r\nA:
  // b\r\n\r\nhi" gives status "HTTP/1.1 200 OK", headers "A: b\r\n" and body "hi".
  const std::string head = output.substr(0, end + 2);
  answer.status = head.substr(0, head.find("\r\n"));
  answer.headers = head.substr(head.find("\r\n") + 2);
  answer.body = output.substr(end + 4);
  return answer;
}

std::string header(const HttpAnswer& answer, const std::string& name) {
  std::smatch match;
  // The header must start the text or follow a CRLF, its name is matched in any case, and the
  // value runs up to the next CR. Only the first match counts.
  if (std::regex_search(answer.headers, match, std::regex("(^|\r\n)" + name + ": ([^\r]*)", std::regex::icase))) {
    return match[2];
  }
  return "";
}

std::string encoded(const std::string& text) {
  std::string result;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      result += c;
    } else {
      char escape[4];
      // Each escaped byte becomes three characters, which is why the buffer has room for "%XX" and
      // its terminator. For example, a space gives "%20", and a two-byte UTF-8 character gives two
      // escapes.
      std::snprintf(escape, sizeof(escape), "%%%02X", byte);
      result += escape;
    }
  }
  return result;
}

} // namespace kx::information_model::json::test
