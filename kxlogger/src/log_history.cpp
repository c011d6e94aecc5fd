#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "kx/kxlogger/log_line.hpp"
#include "kx/kxlogger/logger.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "logger_connection.hpp"

namespace kx::gateway {

namespace {

std::string log_file_name(std::size_t index) {
  std::string name(LOG_FILE_STEM);
  if (index > 0) {
    name += "." + std::to_string(index);
  }
  return name + "." + std::string(LOG_FILE_EXTENSION);
}

// Closes the descriptor on every way out.
class ReadFile {
 public:
  explicit ReadFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadFile() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  int get() const { return fd; }

 private:
  int fd;
};

// Up to count bytes from offset on; fewer when the file ends or a read fails.
std::string read_from(int fd, off_t offset, std::size_t count) {
  std::string content(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd, content.data() + done, count - done,
                                offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  content.resize(done);
  return content;
}

// Appends the lines of one file: split at "\n", a last line without one counts as well.
void append_lines(const std::string& directory, const std::string& name,
                  std::vector<std::string>& lines) {
  const ReadFile file(directory + "/" + name);
  struct stat status {};
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return;
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  std::string content;
  if (size <= LOG_FILE_MAX_SIZE) {
    content = read_from(file.get(), 0, size);
  } else {
    MqttLogger::get()->warn("log file '{}' exceeds {} bytes; older lines left out", name,
                            LOG_FILE_MAX_SIZE);
    // One byte more than kept, to see whether a line starts at the first byte kept.
    const std::size_t count = LOG_FILE_MAX_SIZE + 1;
    content = read_from(file.get(), static_cast<off_t>(size - count), count);
    const std::size_t first_end = content.find('\n');
    if (first_end == std::string::npos) {
      return;
    }
    content.erase(0, first_end + 1);
  }
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      end = content.size();
    }
    lines.emplace_back(content, start, end - start);
    start = end + 1;
  }
}

}  // namespace

std::vector<std::string> Logger::read_log_lines() const {
  std::vector<std::string> lines;
  const std::string directory = system_path(LOG_DIRECTORY);
  for (std::size_t index = LOG_FILES_ROTATED + 1; index-- > 0;) {
    append_lines(directory, log_file_name(index), lines);
  }
  return lines;
}

void Logger::handle_log_command(const std::string&, const nlohmann::json& payload) {
  if (!payload.is_object()) {
    return;
  }
  const auto command = payload.find("command");
  if (command != payload.end() && command->is_string() &&
      command->get_ref<const std::string&>() == "get_history") {
    publish_log_entries();
  }
}

void Logger::publish_log_entries() const {
  nlohmann::json entries = nlohmann::json::array();
  std::size_t malformed = 0;
  for (const auto& line : read_log_lines()) {
    const auto parts = match_log_line(line);
    if (!parts) {
      // Only the first is quoted: each record of a malformed line would come back as a line.
      if (malformed++ == 0) {
        MqttLogger::get()->error("could not load malformed log entry '{}'", line);
      }
      continue;
    }
    entries.push_back({{std::string(LOG_KEY_TIMESTAMP), parts->timestamp},
                       {std::string(LOG_KEY_ORIGIN), parts->origin},
                       {std::string(LOG_KEY_SEVERITY), parts->severity},
                       {std::string(LOG_KEY_MESSAGE), parts->message}});
  }
  if (malformed > 1) {
    MqttLogger::get()->error("{} more malformed log entries left out", malformed - 1);
  }
  // Its result is not used: a query that gets no answer is asked again.
  detail::logger_connection().publish(std::string(TOPIC_LOG_HISTORY), entries);
}

}  // namespace kx::gateway
