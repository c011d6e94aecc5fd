/*
 * Reads whole files up to a size limit and replaces files atomically. Descriptor closes a
 * descriptor unless it was released, and TemporaryFile unlinks a temporary path unless keep was
 * called after a successful rename. Both writers sync the data, rename it over the target and then
 * sync the directory, so a crash leaves either the old file or the new one in place. Every failure
 * throws std::system_error naming the step and the path.
 */
#include "kx/gateway/utils/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace kx::utils {

namespace {

// error defaults to errno as it stands when fail is called, so fail must follow the failing call
// directly.
[[noreturn]] void fail(const std::string& step, const std::string& path, int error = errno) {
  throw std::system_error(error, std::generic_category(), step + " " + path);
}

class Descriptor {
 public:
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  ~Descriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd; }
  int release() {
    const int result = fd;
    fd = -1;
    return result;
  }

 private:
  int fd;
};

// Removes the temporary file unless the rename consumed it.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string file_path) : path(std::move(file_path)) {}
  ~TemporaryFile() {
    if (!path.empty()) {
      ::unlink(path.c_str());
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void keep() { path.clear(); }

 private:
  std::string path;
};

void write_all(int fd, const std::string& text, const std::string& path) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("cannot write", path);
    }
    written += static_cast<std::size_t>(count);
  }
}

// Syncing the parent directory makes the rename itself durable; a bare file name uses the current
// directory.
void synchronise_directory_of(const std::string& path) {
  std::filesystem::path directory = std::filesystem::path(path).parent_path();
  if (directory.empty()) {
    directory = ".";
  }
  Descriptor directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory_fd.get() < 0 || ::fsync(directory_fd.get()) != 0) {
    fail("cannot synchronise the directory of", path);
  }
}

}  // namespace

std::string read_file(const std::string& path, std::size_t max_bytes) {
  // Non-blocking open: a FIFO put where a file is expected must not stall the reader.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    fail("cannot read", path);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    fail("cannot read", path);
  }
  if (S_ISDIR(status.st_mode)) {
    fail("cannot read", path, EISDIR);
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      fail("cannot read", path);  // EAGAIN: nothing there without waiting
    }
    if (count == 0) {
      return text;
    }
    // The limit is checked before appending, so a file of exactly max_bytes is accepted and one
    // byte more throws FileTooLarge.
    if (text.size() + static_cast<std::size_t>(count) > max_bytes) {
      throw FileTooLarge(path + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

// Publishes a file the caller has already written: it is synced and renamed over path, and it is
// unlinked if either step fails.
void commit_file_atomically(const std::string& written, const std::string& path) {
  TemporaryFile guard(written);
  {
    Descriptor file(::open(written.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0 || ::fsync(file.get()) != 0) {
      fail("cannot synchronise", written);
    }
  }
  if (::rename(written.c_str(), path.c_str()) != 0) {
    fail("cannot replace", path);
  }
  // After the rename the temporary name no longer exists, so the guard must not unlink it. A
  // failing directory sync still throws, even though the new content is already in place.
  guard.keep();
  synchronise_directory_of(path);
}

void write_file_atomically(const std::string& path, const std::string& text, mode_t mode) {
  const std::filesystem::path target(path);
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) {
    directory = ".";
  }

  // An existing target keeps its own permission bits and, further down, its owner and group; mode
  // applies only to new files.
  mode_t file_mode = mode & 07777;
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists) {
    file_mode = existing.st_mode & 07777;
  } else if (errno != ENOENT) {
    fail("cannot inspect", path);
  }

  // The temporary file sits in the target's directory so the rename stays on one file system. For
  // example, /etc/a.conf gets /etc/.a.conf.XXXXXX, and mkostemp replaces the Xs.
  std::string name = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  Descriptor file(::mkostemp(buffer.data(), O_CLOEXEC));
  if (file.get() < 0) {
    fail("cannot create a temporary file for", path);
  }
  const std::string temporary(buffer.data());
  TemporaryFile guard(temporary);

  if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
      ::fchown(file.get(), existing.st_uid, existing.st_gid) != 0) {
    fail("cannot keep the owner of", path);
  }
  if (::fchmod(file.get(), file_mode) != 0) {
    fail("cannot set the mode of", path);
  }
  write_all(file.get(), text, path);
  if (::fsync(file.get()) != 0) {
    fail("cannot synchronise", path);
  }
  // release stops the Descriptor from closing the descriptor a second time, and the result of
  // close is checked here.
  if (::close(file.release()) != 0) {
    fail("cannot close", path);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    fail("cannot replace", path);
  }
  guard.keep();
  synchronise_directory_of(path);
}

}  // namespace kx::utils
