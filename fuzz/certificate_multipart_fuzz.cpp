// The installer's multipart reader over arbitrary request bodies; every part it returns must be
// found again when the parts are written back as a body with a fresh boundary.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_target.hpp"
#include "kx/kxcertificateinstaller/certificate_upload.hpp"

KX_FUZZ_TARGET(certificate_multipart) {
  if (size > kx::gateway::MAX_UPLOAD_BODY) {
    return 0;
  }
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto parts = kx::gateway::read_multipart(body);
  static_cast<void>(kx::gateway::is_pem_certificate_chain(body));
  static_cast<void>(kx::gateway::is_acceptable_password(body));
  if (!parts) {
    return 0;
  }
  for (const auto& [name, content] : *parts) {
    // Round trip for plain field names (names with quotes, separators or encoded words are
    // written differently).
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") !=
                            std::string::npos) {
      continue;
    }
    const std::string boundary = "kx-fuzz-boundary-0f3a9c";
    if (content.find(boundary) != std::string::npos) {
      continue;
    }
    const std::string again = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                              content + "\r\n--" + boundary + "--\r\n";
    const auto read_again = kx::gateway::read_multipart(again);
    if (!read_again || read_again->at(name) != content) {
      __builtin_trap();  // what was read is read again
    }
  }
  return 0;
}
