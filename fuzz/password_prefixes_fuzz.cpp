// The certificate installer's password-prefix file: prefixes of 6 and 9 characters that the
// password tool can take, or none.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "kx/kxcertificateinstaller/certificate_upload.hpp"

KX_FUZZ_TARGET(password_prefixes) {
  const std::string path = kx::fuzz::write_input("/etc/korvalune/gateway/certificate_installer.conf", data, size);
  const auto prefixes = kx::gateway::read_password_prefixes(path);
  if (prefixes) {
    kx::fuzz::check(prefixes->first.size() == 6 && prefixes->second.size() == 9, "prefix lengths");
    kx::fuzz::check(kx::gateway::is_acceptable_password(prefixes->first) &&
                        kx::gateway::is_acceptable_password(prefixes->second),
                    "prefixes the password tool takes");
  }
  return 0;
}
