/*
 * Helpers for handling uploads to the certificate installer. One turns a multipart form body into
 * a map from part name to content. One checks that text is a run of PEM certificates OpenSSL can
 * parse. Others check passwords and load two fixed-length password prefixes from a JSON settings
 * file, and one runs a child program with given stdin. The functions share no state and can be
 * called in any order. They report rejection through an empty optional, false, or the fields of
 * ProgramResult.
 */
#include "kx/kxcertificateinstaller/certificate_upload.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "kx/gateway/utils/file.hpp"
#include "kx/gateway/utils/process.hpp"
#include "kx/gateway/utils/json.hpp"

namespace kx::gateway {

namespace {

// Exact lengths required of the develop prefix (6) and the service prefix (9).
// read_password_prefixes rejects any other length, so "dev123" and "svc123456" pass but "abcde"
// does not.
constexpr std::size_t DEVELOP_PREFIX_LENGTH = 6;
// Size limit handed to read_file for the prefix settings file, so at most 64 KiB is read.
constexpr std::size_t MAX_PREFIX_FILE_SIZE = 64 * 1024;
constexpr std::size_t SERVICE_PREFIX_LENGTH = 9;
// Markers that delimit each certificate block. is_pem_certificate_chain finds blocks only by
// searching for these exact strings.
const std::string PEM_BEGIN = "-----BEGIN CERTIFICATE-----";
const std::string PEM_END = "-----END CERTIFICATE-----";

// True when text[from, to) holds only whitespace, and also when the range is empty (from >= to),
// because the loop then never runs.
bool only_space(const std::string& text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    // The cast to unsigned char keeps std::isspace defined for bytes above 127, which a signed
    // char would pass as negative values.
    if (!std::isspace(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

// Parses one PEM block as an X509 certificate only to learn whether OpenSSL accepts it. The parsed
// certificate is freed at once.
bool readable_certificate(const std::string& block) {
  // A memory BIO reads the string's buffer in place, so block must stay alive until bio is freed
  // two lines later.
  BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  if (bio == nullptr) {
    return false;
  }
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  const bool ok = certificate != nullptr;
  // X509_free accepts null, so a failed parse needs no separate branch.
  X509_free(certificate);
  BIO_free(bio);
  return ok;
}

}  // namespace

// Returns each part's content keyed by the name parameter of its Content-Disposition header. It
// returns nullopt for a preamble, a part without Content-Disposition or name, a stream error, any
// exception, or a body with no parts. For a duplicate name the first part wins, because
// map::emplace never overwrites an existing key.
std::optional<std::map<std::string, std::string>> read_multipart(const std::string& body) {
  // The reader takes the boundary from the first line; a body that does not begin with "--"
  // (a preamble) has none.
  if (body.rfind("--", 0) != 0) {
    return std::nullopt;
  }
  std::map<std::string, std::string> parts;
  try {
    std::istringstream stream(body);
    Poco::Net::MultipartReader reader(stream);
    while (reader.hasNextPart()) {
      Poco::Net::MessageHeader header;
      reader.nextPart(header);
      if (!header.has("Content-Disposition")) {
        return std::nullopt;
      }
      std::string disposition;
      Poco::Net::NameValueCollection parameters;
      // Splits the header into the disposition value and its parameters. The tests show both
      // name="key" and unquoted name=chain yield a name.
      Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition"), disposition, parameters);
      if (!parameters.has("name")) {
        return std::nullopt;
      }
      // Reads the part's content up to the next boundary. Empty content is kept as an empty
      // string, not treated as a missing part.
      std::string content{std::istreambuf_iterator<char>(reader.stream()), std::istreambuf_iterator<char>()};
      // Only bad() counts as failure; reaching end-of-file at the part's end is the normal outcome
      // of the read above.
      if (reader.stream().bad()) {
        return std::nullopt;
      }
      parts.emplace(parameters.get("name"), std::move(content));
    }
  } catch (const Poco::Exception&) {
    // Poco throws for malformed boundaries and headers. Both exception families become nullopt, so
    // callers see a single failure form.
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A body that holds only the closing boundary yields no parts and is refused like a malformed
  // one.
  if (parts.empty()) {
    return std::nullopt;
  }
  return parts;
}

// Accepts one or more certificate blocks, each parsed by OpenSSL, with only whitespace before,
// between and after them. For example, "\n" + cert + cert + "\n" parses two blocks and leaves one
// '\n' after the last END marker, so count is 2 and the result is true. Empty text leaves count at
// 0 and returns false.
bool is_pem_certificate_chain(const std::string& text) {
  std::size_t position = 0;
  std::size_t count = 0;
  for (;;) {
    const std::size_t begin = text.find(PEM_BEGIN, position);
    if (begin == std::string::npos) {
      // A trailing non-certificate block, such as a private key, fails here: it has no certificate
      // BEGIN marker and is not whitespace.
      return count > 0 && only_space(text, position, text.size());
    }
    // Any text before a BEGIN marker, such as "junk", rejects the whole input.
    if (!only_space(text, position, begin)) {
      return false;
    }
    // The search for END starts past the BEGIN marker, so a missing END marker rejects the text
    // instead of matching earlier content.
    const std::size_t end = text.find(PEM_END, begin + PEM_BEGIN.size());
    if (end == std::string::npos) {
      return false;
    }
    position = end + PEM_END.size();
    // Each block is parsed on its own, with a newline appended after its END line. The position
    // already points past this block, so the next search starts after it.
    if (!readable_certificate(text.substr(begin, position - begin) + "\n")) {
      return false;
    }
    ++count;
  }
}

// The three-character search set is built with an explicit length so that the NUL byte is
// included. With the tests' limit, 1024 bytes passes and 1025 fails.
bool is_acceptable_password(const std::string& password) {
  return password.size() <= MAX_PASSWORD_LENGTH && password.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Returns (develop, service) prefixes from a JSON object. It returns nullopt when the file cannot
// be read, is not an object, lacks either string field, or either field has the wrong length or
// fails is_acceptable_password.
std::optional<std::pair<std::string, std::string>> read_password_prefixes(const std::string& path) {
  std::string text;
  try {
    text = kx::utils::read_file(path, MAX_PREFIX_FILE_SIZE);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  nlohmann::json settings;
  try {
    // A parse error is swallowed. settings then stays a default-constructed null value, which the
    // is_object check rejects.
    settings = kx::utils::json::parse(text);
  } catch (const nlohmann::json::exception&) {
  }
  if (!settings.is_object()) {
    return std::nullopt;
  }
  const auto develop = settings.find("develop_password_prefix");
  const auto service = settings.find("service_password_prefix");
  if (develop == settings.end() || service == settings.end() || !develop->is_string() || !service->is_string()) {
    return std::nullopt;
  }
  auto prefixes = std::make_pair(develop->get<std::string>(), service->get<std::string>());
  if (prefixes.first.size() != DEVELOP_PREFIX_LENGTH || prefixes.second.size() != SERVICE_PREFIX_LENGTH ||
      !is_acceptable_password(prefixes.first) || !is_acceptable_password(prefixes.second)) {
    return std::nullopt;
  }
  return prefixes;
}

// Runs argv with input on stdin, and either captures the child's output or lets it inherit this
// process's output. A negative umask_value leaves the umask option unset.
ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input, bool capture_output,
                          int umask_value) {
  ProgramResult result;
  // With an empty argv nothing is started, and the default-constructed result is returned.
  if (argv.empty()) {
    return result;
  }
  utils::ProcessOptions options(argv);
  options.input = input;
  options.output = capture_output ? utils::ChildStream::capture : utils::ChildStream::inherit;
  if (umask_value >= 0) {
    options.umask = static_cast<mode_t>(umask_value);
  }
  try {
    auto run = utils::run_process(std::move(options));
    result.started = true;
    // The exit code is reported only for a normal exit; any other end, such as a signal, becomes
    // -1.
    result.exit_status = run.end == utils::ProcessEnd::exited ? run.exit_code : -1;
    result.output = std::move(run.output);
  } catch (const std::runtime_error&) {
    // A runtime_error from run_process, such as for an unstartable path, is reported as 127, and
    // started stays unset.
    result.exit_status = 127;
  }
  return result;
}

}  // namespace kx::gateway
