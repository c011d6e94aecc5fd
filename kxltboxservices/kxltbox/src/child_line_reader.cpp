/*
 * Starts a child with posix_spawnp, with a pipe as its standard output, and reads that pipe in 8
 * KiB chunks that a LineSplitter turns into lines. The splitter keeps unread bytes in pending and
 * records how far it has already searched for a line feed. Reading stops for good at end of file,
 * at a read error or at the first line that fails the UTF-8 check.
 */
#include "kxltbox/child_line_reader.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kxltbox/fatal_error.hpp"
#include "kxltbox/utf8.hpp"

extern char** environ;

namespace kxltbox {

namespace {

constexpr std::size_t READ_BUFFER_SIZE = 8 * 1024;

FatalError spawn_error(const std::string& program, int error) {
  return FatalError("Failed to spawn " + program,
                    {std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"});
}

}  // namespace

std::optional<std::string> LineSplitter::next_line() {
  // The search starts at scanned because the bytes before it were checked on an earlier call and
  // hold no line feed.
  const std::size_t end = pending.find('\n', scanned);
  if (end == std::string::npos) {
    scanned = pending.size();
    return std::nullopt;
  }
  std::size_t length = end;
  if (length > 0 && pending[length - 1] == '\r') {
    --length;
  }
  std::string line = pending.substr(0, length);
  pending.erase(0, end + 1);
  scanned = 0;
  return line;
}

ChildLineReader::ChildLineReader(const std::string& program, const std::vector<std::string>& arguments)
    : buffer(READ_BUFFER_SIZE) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both ends from leaking into other children; the dup2 action still gives this
  // child the write end as its standard output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw spawn_error(program, errno);
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const int result = ::posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (result != 0) {
    ::close(pipe_fds[0]);
    throw spawn_error(program, result);
  }
  fd = pipe_fds[0];
}

ChildLineReader::~ChildLineReader() {
  if (fd >= 0) {
    ::close(fd);
  }
}

std::optional<std::string> ChildLineReader::next_line() {
  while (!finished) {
    if (std::optional<std::string> line = lines.next_line()) {
      if (!utf8::is_valid(*line)) {
        finished = true;
        return std::nullopt;
      }
      return line;
    }
    // Reads only when the splitter holds no complete line; 0 (end of file) or an error other than
    // EINTR ends reading.
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      finished = true;
      break;
    }
    lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return std::nullopt;
}

}  // namespace kxltbox
