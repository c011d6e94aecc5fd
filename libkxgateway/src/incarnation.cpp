#include "kx/gateway/incarnation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cctype>
#include <cerrno>
#include <fstream>

namespace kx::gateway {

namespace {

namespace fs = std::filesystem;

// 8-4-4-4-12 hexadecimal digits.
bool is_uuid_text(const std::string& text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) {
      return false;
    }
  }
  return true;
}

bool write_all(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

// Replaces the file atomically: a power cut leaves either the old content or the new one.
bool store(const fs::path& path, const std::string& text) {
  const std::string temporary = path.native() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return false;
  }
  const bool written = write_all(fd, text) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  fs::path directory = path.parent_path();
  if (directory.empty()) {
    directory = ".";
  }
  const int directory_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd >= 0) {
    ::fsync(directory_fd);
    ::close(directory_fd);
  }
  return true;
}

}  // namespace

std::string obtain_incarnation_id(const fs::path& path) {
  if (fs::exists(fs::status(path))) {
    std::ifstream file(path);
    std::string line;
    if (file && std::getline(file, line) && is_uuid_text(line)) {
      return std::string(line.data(), line.size());  // a copy: GCC 12 misreads the move here
    }
  }
  const std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
  store(path, id);
  return id;
}

}  // namespace kx::gateway
