/*
 * Implements an spdlog sink that appends formatted lines to one current file through a raw
 * descriptor. Before a line that would overflow max_size, it shifts older files up by one index.
 * current_size starts from the file's size at open, grows with each byte written, and decides when
 * to rotate. Open, write and rotation failures go to stderr once until the next success, and a
 * failed write closes the descriptor so the next line reopens the file.
 */
#include "kx/kxlogger/rotating_log_file_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <spdlog/common.h>

namespace kx::gateway {

namespace {

std::string error_text(int error) { return std::strerror(error); }

void report(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

}  // namespace

RotatingLogFileSink::RotatingLogFileSink(std::string directory, std::string stem,
                                         std::string extension, std::size_t max_size,
                                         std::size_t max_files)
    : directory(std::move(directory)),
      stem(std::move(stem)),
      extension(std::move(extension)),
      max_size(max_size),
      max_files(max_files) {
  std::error_code error;
  std::filesystem::create_directories(this->directory, error);
  if (error) {
    throw spdlog::spdlog_ex("could not create directory '" + this->directory + "': " + error.message());
  }
  std::string reason;
  if (!open_current(reason)) {
    throw spdlog::spdlog_ex(reason);
  }
}

RotatingLogFileSink::~RotatingLogFileSink() { close_current(); }

// Index 0 is the current file, e.g. directory/stem.ext; index 3 gives directory/stem.3.ext.
std::string RotatingLogFileSink::file_name(std::size_t index) const {
  if (index == 0) {
    return directory + "/" + stem + "." + extension;
  }
  return directory + "/" + stem + "." + std::to_string(index) + "." + extension;
}

void RotatingLogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  write_line(std::string_view(formatted.data(), formatted.size()));
}

void RotatingLogFileSink::write_line(std::string_view line) {
  std::string reason;
  const auto write_failed = [this](const std::string& why) {
    if (!write_failure_reported) {
      report("could not write log file: " + why);
      write_failure_reported = true;
    }
  };
  // The descriptor is -1 after a failed open or write, so each new line tries to reopen the file.
  if (fd < 0 && !open_current(reason)) {
    write_failed(reason);
    return;
  }
  // A non-empty file rotates when the line would pass max_size, e.g. 102300 bytes plus a 162-byte
  // line gives 102462, over 102400. An empty file never rotates, so a line longer than max_size is
  // written whole.
  if (current_size > 0 && current_size + line.size() > max_size) {
    if (rotate(reason)) {
      rotation_failure_reported = false;
      // After the renames the descriptor still refers to the file now at index 1, so it is closed
      // and a fresh index-0 file is opened.
      close_current();
      if (!open_current(reason)) {
        write_failed(reason);
        return;
      }
    } else if (!rotation_failure_reported) {
      report("could not rotate log files: " + reason);
      rotation_failure_reported = true;
    }
  }
  const char* data = line.data();
  std::size_t left = line.size();
  // write may take only part of the line, so the loop continues from where it stopped and retries
  // on EINTR.
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      write_failed("cannot write '" + file_name(0) + "': " + error_text(errno));
      close_current();
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
    current_size += static_cast<std::size_t>(written);
  }
  // A fully written line ends the failure streak, so the next failure is reported again.
  write_failure_reported = false;
}

bool RotatingLogFileSink::open_current(std::string& reason) {
  const std::string name = file_name(0);
  // O_APPEND puts every write at the end of the file, and O_CLOEXEC keeps the descriptor from
  // being inherited across exec.
  fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    reason = "cannot open '" + name + "': " + error_text(errno);
    return false;
  }
  struct stat status {};
  // The size of an existing file is kept, so rotation accounts for lines written before; if fstat
  // fails the file counts as empty.
  current_size = ::fstat(fd, &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
  return true;
}

// Oldest first, so that a failed rename leaves every file in place and no line is overwritten.
bool RotatingLogFileSink::rotate(std::string& reason) {
  // With max_files 5 the renames go 4 to 5, then 3 to 4, down to 0 to 1. rename replaces an
  // existing target, so the file at index max_files is discarded.
  for (std::size_t index = max_files; index > 0; --index) {
    const std::string source = file_name(index - 1);
    struct stat status {};
    // Only a missing source is skipped; any other lstat error still lets rename try and report the
    // failure.
    if (::lstat(source.c_str(), &status) != 0 && errno == ENOENT) {
      continue;
    }
    const std::string target = file_name(index);
    if (::rename(source.c_str(), target.c_str()) != 0) {
      reason = "cannot rename '" + source + "' to '" + target + "': " + error_text(errno);
      return false;
    }
  }
  return true;
}

void RotatingLogFileSink::close_current() {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  // Resetting the size makes the next open_current start from the file's real size.
  current_size = 0;
}

}  // namespace kx::gateway
