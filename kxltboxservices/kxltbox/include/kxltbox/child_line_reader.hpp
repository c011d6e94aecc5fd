#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kxltbox {

/// Splits a byte stream into lines at each line feed, dropping the line feed and a carriage
/// return right before it; lines of any length. No I/O.
class LineSplitter {
 public:
  void feed(std::string_view bytes) { pending.append(bytes); }
  /// The next complete line, if the bytes fed so far hold one.
  std::optional<std::string> next_line();

 private:
  std::string pending;
  std::size_t scanned = 0;  // bytes of pending known to hold no line feed
};

/// A child process, looked up on the executable search path, whose standard output is read line by
/// line; its standard input and standard error are those of this process. The child is neither
/// waited for nor stopped: closing the reader only closes this end of the pipe.
class ChildLineReader {
 public:
  /// Starts program with arguments (argv[1] onwards). Throws FatalError("Failed to spawn
  /// <program>") with the system's reason as cause when it cannot be started.
  ChildLineReader(const std::string& program, const std::vector<std::string>& arguments);
  ~ChildLineReader();
  ChildLineReader(const ChildLineReader&) = delete;
  ChildLineReader& operator=(const ChildLineReader&) = delete;

  /// The next line of the child's output; nothing at the end of the output, after a read error or
  /// for a line that is not valid UTF-8 (reading ends with it).
  std::optional<std::string> next_line();

  pid_t pid() const { return child; }

 private:
  pid_t child = -1;
  int fd = -1;
  bool finished = false;
  LineSplitter lines;
  std::vector<char> buffer;
};

}  // namespace kxltbox
