#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

namespace kx::gateway {

/// Appends every record as one formatted line to <directory>/<stem>.<extension> and keeps the older
/// lines in <stem>.1.<extension> (next older) up to <stem>.<max_files>.<extension> (oldest).
///
/// Loses nothing on a failed rotation: the rotated files are renamed oldest first and the first
/// rename that fails stops the rotation with every file left as it is; the record then goes to the
/// current file and the rotation is tried again at the next record. Each record is written with one
/// unbuffered write, so it is on disk when sink_it_ returns, whatever its level. Failures are
/// reported on standard error, once each until the operation succeeds again:
/// "could not rotate log files: <reason>" and "could not write log file: <reason>"; a file that
/// could not be opened or written is opened again at the next record.
class RotatingLogFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  /// Creates the directory (with its parents) and opens the current file for appending; an
  /// existing file is continued, not rotated. Throws spdlog::spdlog_ex when either fails.
  RotatingLogFileSink(std::string directory, std::string stem, std::string extension,
                      std::size_t max_size, std::size_t max_files);
  ~RotatingLogFileSink() override;
  RotatingLogFileSink(const RotatingLogFileSink&) = delete;
  RotatingLogFileSink& operator=(const RotatingLogFileSink&) = delete;

  /// <directory>/<stem>.<extension> for index 0, <directory>/<stem>.<index>.<extension> otherwise.
  std::string file_name(std::size_t index) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  /// Nothing is buffered.
  void flush_() override {}

 private:
  void write_line(std::string_view line);
  bool open_current(std::string& reason);
  bool rotate(std::string& reason);
  void close_current();

  std::string directory;
  std::string stem;
  std::string extension;
  std::size_t max_size;
  std::size_t max_files;
  int fd = -1;
  std::size_t current_size = 0;
  bool rotation_failure_reported = false;
  bool write_failure_reported = false;
};

}  // namespace kx::gateway
