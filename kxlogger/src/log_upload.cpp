/*
 * Answers the cloud's log upload request. create_upload_file writes every stored line to a new
 * mode-0600 file inside a directory made by mkdtemp. handle_log_upload then checks the request,
 * PUTs the file with curl using the arguments from upload_command and treats the output "200" as
 * success. It publishes the result on the command-response topic of this box. Once the file
 * exists, it is removed along with its directory after the upload, whether the request succeeded
 * or failed.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "kx/kxlogger/logger.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/utils/iso8601.hpp"
#include "kx/gateway/utils/process.hpp"
#include "logger_connection.hpp"

namespace kx::gateway {

namespace {

// write may write only part of the text, so the loop resumes after the written bytes. EINTR is
// retried, and any other error returns false.
bool write_all(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

// Everything before the last "/". Here the path always has one, because it is built as directory +
// "/" + name.
std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

// With "-o /dev/null" discarding the body and "-w %{http_code}", the output is only the status
// code that handle_log_upload compares with "200". Passing the URL as the value of --url keeps a
// URL that begins with "-" from being read as an option.
std::vector<std::string> upload_command(const std::string& file, const std::string& url) {
  return {"curl",
          "-s",
          "-o", "/dev/null",
          "-w", "%{http_code}",
          "-X", "PUT",
          "-T", file,
          // Only http and https: file:// would write the log to a local path.
          "--proto", "=http,https",
          // Braces and brackets in the URL must not fan out to several transfers.
          "--globoff",
          "--connect-timeout", "30",
          // A peer that stalls for 30 s ends the transfer; no transfer lasts over 10 minutes.
          "--speed-limit", "1",
          "--speed-time", "30",
          "--max-time", "600",
          "--url", url};
}

bool is_valid_command_id(std::string_view command_id) {
  // The explicit length of 4 keeps the NUL in the set; built from the C string alone, the set
  // would end before it.
  return !command_id.empty() && command_id.find_first_of(std::string_view("/+#\0", 4)) ==
                                    std::string_view::npos;
}

std::optional<std::string> Logger::create_upload_file() const {
  std::string directory(UPLOAD_DIRECTORY_TEMPLATE);
  // mkdtemp replaces the XXXXXX in place, which is why it is given the string's writable buffer.
  if (::mkdtemp(directory.data()) == nullptr) {
    return std::nullopt;
  }
  const std::string path = directory + "/kxdevice" + get_serial_number() + ".log";
  // O_EXCL and O_NOFOLLOW refuse a file or symlink already at the path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ::rmdir(directory.c_str());
    return std::nullopt;
  }
  std::string body;
  for (const auto& line : read_log_lines()) {
    body.append(line).push_back('\n');
  }
  const bool written = write_all(fd, body);
  // close is checked as well, since a failed close can lose written data. Either failure removes
  // both the file and the directory.
  if (::close(fd) != 0 || !written) {
    remove_upload_file(path);
    return std::nullopt;
  }
  return path;
}

void Logger::remove_upload_file(const std::string& path) {
  ::unlink(path.c_str());
  ::rmdir(parent_of(path).c_str());
}

// Neither the URL nor the request appears in a log record: a pre-signed URL is a credential.
void Logger::handle_log_upload(const std::string&, const nlohmann::json& request) {
  const auto log = MqttLogger::get();
  log->debug("log upload request received");
  // The file is made before the request is checked, so every path below must reach the removal at
  // the end.
  const auto path = create_upload_file();
  if (!path) {
    log->error("failed to create log file");
    return;
  }
  try {
    // at throws on a missing key and get throws on a non-string; both end in the catch block.
    const auto command_id = request.at("commandId").get<std::string>();
    const auto upload_url = request.at("uploadUrl").get<std::string>();
    // The id becomes a topic level, so an id that is empty or holds "/", "+", "#" or NUL is
    // refused before anything is sent.
    if (!is_valid_command_id(command_id)) {
      throw std::invalid_argument("invalid command id '" + command_id + "'");
    }
    // Only the second element of the process result is used. Any text other than "200", including
    // an empty one, counts as failure.
    const std::string status = kx::utils::get_process_output(upload_command(*path, upload_url)).second;
    const bool success = status == "200";
    const auto now = std::chrono::time_point_cast<kx::utils::TimePoint::duration>(
        std::chrono::system_clock::now());
    const nlohmann::json response = {{"commandId", command_id},
                                     {"result", success ? "success" : "failure"},
                                     {"sentAt", kx::utils::to_iso8601_string(now)}};
    // A failed publish is turned into an exception so it is logged through the same error path.
    if (!detail::logger_connection().publish(std::string(CLOUD_COMMAND_PREFIX) + get_serial_number() +
                                                 std::string(SUFFIX_COMMAND_RESPONSE_PREFIX) + command_id +
                                                 std::string(SUFFIX_COMMAND_RESPONSE),
                                             response)) {
      throw std::runtime_error("could not publish the response");
    }
    if (success) {
      log->info("log file upload successfully");
    } else {
      log->error("log file uploaded failed");
    }
  } catch (const std::exception& e) {
    log->error("error processing log file upload request: {}", e.what());
  }
  // Runs after the catch, so the file and its directory are removed whether the upload succeeded
  // or not.
  remove_upload_file(*path);
}

}  // namespace kx::gateway
