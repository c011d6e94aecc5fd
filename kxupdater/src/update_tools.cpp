/*
 * Helpers that run external tools, stream update packages and check an unpacked tree. A package is
 * streamed: curl writes into a pipe, unpack_package_stream reads it in 64 KiB chunks, drops the
 * first header line and feeds the rest through a second pipe to a tar child, so memory use stays
 * bounded. Pipes are opened with O_CLOEXEC, and the parent closes each end it does not use right
 * after starting the child, which lets readers see end of file and writers get EPIPE.
 * parse_manifest and check_staged_tree together keep names inside the staging directory, and
 * clean_directory empties it with rm while keeping hidden entries.
 */
#include "update_tools.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include "kx/gateway/utils/process.hpp"

namespace kx::gateway::update_tools {

namespace {

// Upper bound on the text parse_manifest accepts: 1024 * 1024 bytes, one MiB.
constexpr std::size_t MAX_MANIFEST_SIZE = 1024 * 1024;

// Files check_staged_tree accepts at the top level without a manifest line.
const std::set<std::string> UNLISTED_FILES = {"update.manifest", "update.manifest.sig", "update.cert.pem"};

// Sets fd to -1 after closing, so a second call on the same variable does nothing.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Standard input from stdin_fd (-1: /dev/null), standard output to stdout_fd (-1: this process's).
utils::ProcessOptions tool_options(const std::vector<std::string>& argv, const std::string& cwd, int stdin_fd,
                                   int stdout_fd) {
  utils::ProcessOptions options(argv);
  options.input_fd = stdin_fd;
  // Inherit is the default here; run_tool switches it to capture when the caller wants the output.
  options.output = utils::ChildStream::inherit;
  options.output_fd = stdout_fd;
  options.working_directory = cwd;
  return options;
}

// The exit status, 128 + signal for a tool ended by a signal.
int wait_child(utils::ChildProcess& child) {
  // A failing wait is reported as -1, which unpack_package_stream treats as failure since it
  // accepts only 0.
  try {
    return child.wait().status();
  } catch (const std::exception&) {
    return -1;
  }
}

// Loops because write may take only part of the buffer: 65536 bytes offered and 4096 accepted
// advances data by 4096 and retries with 61440. EINTR retries without advancing.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;  // EPIPE when the reader has ended
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The name relative to the directory, normalised; empty when it is absolute or leaves it.
std::string inside_name(const std::filesystem::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name()) {
    return "";
  }
  const auto normal = relative.lexically_normal();
  // After normalisation "a/../.." becomes "..", caught by the first component, and "a/.." becomes
  // ".", which would name the directory itself.
  if (normal.empty() || normal == "." || *normal.begin() == "..") {
    return "";
  }
  std::string text = normal.generic_string();
  // "dir/" normalises to "dir/"; the slash is stripped so names match the generic_string form
  // check_staged_tree builds with lexically_relative.
  if (!text.empty() && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

// Matches base's components against the start of path, skipping empty ones such as a trailing
// slash gives. Base /s with path /s/a is true; /sx or the shorter / is false.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) {
      continue;
    }
    if (p == path.end() || *p != *b) {
      return false;
    }
  }
  return true;
}

}  // namespace

int run_tool(const std::vector<std::string>& argv, const std::string& cwd, int stdin_fd, std::string* output) {
  auto options = tool_options(argv, cwd, stdin_fd, -1);
  if (output != nullptr) {
    options.output = utils::ChildStream::capture;
  }
  try {
    auto result = utils::run_process(std::move(options));
    if (output != nullptr) {
      // Appended, not assigned, so text already in output is kept.
      output->append(result.output);
    }
    return result.status();
  } catch (const std::exception&) {
    return argv.empty() ? -1 : 127;
  }
}

bool unpack_package_stream(int source_fd, const std::filesystem::path& directory) {
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return false;
  }
  std::optional<utils::ChildProcess> tar;
  try {
    tar.emplace(tool_options({"tar", "-xjf", "-", "-C", directory.string(), "--no-same-owner",
                              "--no-same-permissions"},
                             "", pipe_fds[0], -1));
  } catch (const std::exception&) {
  }
  // tar now holds the only read end, so it sees end of file once the write end is closed.
  close_fd(pipe_fds[0]);
  if (tar) {
    // A tool that has ended gives EPIPE instead of ending this process.
    ::signal(SIGPIPE, SIG_IGN);
    std::array<char, 65536> buffer{};
    // Bytes up to the first line feed are dropped across reads. A chunk without one is discarded
    // whole; in a 100-byte chunk with the line feed at index 9, 10 bytes are skipped and 90
    // written.
    bool header_done = false;
    for (;;) {
      const ssize_t n = ::read(source_fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // Zero means end of input; any other read error also ends the copy, and tar's exit status
      // decides the result.
      if (n <= 0) {
        break;
      }
      const char* data = buffer.data();
      std::size_t size = static_cast<std::size_t>(n);
      if (!header_done) {
        const void* line_feed = std::memchr(data, '\n', size);
        if (line_feed == nullptr) {
          continue;
        }
        header_done = true;
        const std::size_t skipped = static_cast<std::size_t>(static_cast<const char*>(line_feed) - data) + 1;
        data += skipped;
        size -= skipped;
      }
      // A failed write means tar stopped reading; copying stops and tar's status decides.
      if (!write_all(pipe_fds[1], data, size)) {
        break;
      }
    }
  }
  // Must come before the wait: tar only sees end of file once this write end is closed.
  close_fd(pipe_fds[1]);
  return tar && wait_child(*tar) == 0;
}

bool download_and_unpack(const std::string& url, const std::filesystem::path& directory) {
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return false;
  }
  std::optional<utils::ChildProcess> curl;
  try {
    // --proto allows only http and https; the speed options abort a transfer that stays below 1
    // byte per second for 30 seconds.
    curl.emplace(tool_options({"curl", "-s", "--proto", "=http,https", "--connect-timeout", "30", "--speed-limit",
                               "1", "--speed-time", "30", "--url", url},
                              "", -1, pipe_fds[1]));
  } catch (const std::exception&) {
  }
  // curl holds the only write end, so the reader sees end of file when curl exits.
  close_fd(pipe_fds[1]);
  const bool unpacked = curl && unpack_package_stream(pipe_fds[0], directory);
  // Closing the read end ends a curl that is still sending.
  close_fd(pipe_fds[0]);
  if (curl) {
    // curl is reaped but its status is not used; the result comes from tar alone.
    wait_child(*curl);
  }
  return unpacked;
}

std::string read_first_line(const std::filesystem::path& file, std::size_t max_bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return "";
  }
  std::string data(max_bytes, '\0');
  // A single read of at most max_bytes; gcount shrinks the buffer to what was read, so a short
  // file works.
  in.read(data.data(), static_cast<std::streamsize>(max_bytes));
  data.resize(static_cast<std::size_t>(in.gcount()));
  const auto line_feed = data.find('\n');
  if (line_feed == std::string::npos) {
    return "";
  }
  return data.substr(0, line_feed);
}

std::optional<std::vector<ManifestEntry>> parse_manifest(std::string_view text) {
  if (text.size() > MAX_MANIFEST_SIZE) {
    return std::nullopt;
  }
  std::vector<ManifestEntry> entries;
  std::size_t position = 0;
  while (position < text.size()) {
    auto end = text.find('\n', position);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(position, end - position);
    position = end + 1;
    // 64 digits, a blank, a mode character and at least one name character give the minimum of 67;
    // an empty line, such as a doubled line feed leaves, fails here.
    if (line.size() < 67) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < 64; ++i) {
      if (!is_hex_digit(line[i])) {
        return std::nullopt;
      }
    }
    if (line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) {
      return std::nullopt;
    }
    const std::string_view name = line.substr(66);
    if (name.find('\0') != std::string_view::npos || name.find('\r') != std::string_view::npos ||
        name.front() == '\\') {
      return std::nullopt;
    }
    // Stored normalised, so "./a/b" and "a//b" both become "a/b" and match the relative names
    // check_staged_tree compares them against.
    const std::string inside = inside_name(std::filesystem::path(std::string(name)));
    if (inside.empty()) {
      return std::nullopt;
    }
    entries.push_back({std::string(line.substr(0, 64)), inside});
  }
  // Empty text, or text that yields no line, is refused.
  if (entries.empty()) {
    return std::nullopt;
  }
  return entries;
}

std::string check_staged_tree(const std::filesystem::path& directory, const std::vector<ManifestEntry>& manifest,
                              const std::set<std::string>& ignored) {
  namespace fs = std::filesystem;
  std::set<std::string> listed;
  for (const auto& entry : manifest) {
    listed.insert(entry.name);
  }
  std::error_code error;
  // Canonical base so it can be compared component by component with the link targets resolved by
  // weakly_canonical.
  const fs::path base = fs::canonical(directory, error);
  if (error) {
    return "staging directory not accessible";
  }
  fs::recursive_directory_iterator it(base, fs::directory_options::none, error);
  if (error) {
    return "staging directory not readable";
  }
  // The error_code increment makes an unreadable subdirectory end the check with a message instead
  // of throwing.
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) {
      return "staging directory not readable";
    }
    const fs::path path = it->path();
    const std::string relative = path.lexically_relative(base).generic_string();
    // Ignored names apply only at depth 0, and their subtrees are skipped entirely.
    if (it.depth() == 0 && ignored.count(path.filename().string()) != 0) {
      it.disable_recursion_pending();
      continue;
    }
    // symlink_status does not follow links, so each link is checked as a link; with
    // directory_options::none the iterator does not descend into linked directories either.
    const auto status = it->symlink_status(error);
    if (error) {
      return "cannot inspect " + relative;
    }
    switch (status.type()) {
      case fs::file_type::directory:
        break;
      case fs::file_type::regular:
        // Directories need no manifest line; an unlisted regular file is allowed only as one of
        // UNLISTED_FILES at the top level.
        if (listed.count(relative) == 0 && !(it.depth() == 0 && UNLISTED_FILES.count(relative) != 0)) {
          return "file not listed in the manifest: " + relative;
        }
        break;
      case fs::file_type::symlink: {
        const fs::path target = fs::read_symlink(path, error);
        if (error || target.empty() || target.is_absolute()) {
          return "link with an absolute target: " + relative;
        }
        // The target is checked twice, lexically against the link's own directory and after
        // weakly_canonical resolves every link in the chain, so a link leaving base through
        // another link is caught too.
        const fs::path lexical = (path.parent_path() / target).lexically_normal();
        const fs::path real = fs::weakly_canonical(path, error);
        if (error || !is_within(lexical, base) || !is_within(real, base)) {
          return "link leaving the staging directory: " + relative;
        }
        break;
      }
      // Anything else, such as block or character devices, FIFOs and sockets, is refused.
      default:
        return "special file: " + relative;
    }
  }
  return "";
}

bool clean_directory(const std::filesystem::path& directory, std::set<std::string>* kept) {
  namespace fs = std::filesystem;
  if (kept != nullptr) {
    kept->clear();
  }
  std::error_code error;
  const fs::path absolute = fs::absolute(directory, error);
  if (error) {
    return false;
  }
  // rm -f makes missing links no error, and rm removes a link itself, not its target.
  if (run_tool({"rm", "-f", "--", (absolute / "version").string(), (absolute / "boot.scr").string()}) != 0) {
    return false;
  }
  if (!fs::exists(fs::symlink_status(absolute, error))) {
    return true;
  }
  std::vector<std::string> argv = {"rm", "-rf", "--"};
  fs::directory_iterator it(absolute, error);
  if (error) {
    return false;
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) {
      return false;
    }
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      if (kept != nullptr) {
        kept->insert(name);
      }
      continue;
    }
    argv.push_back(it->path().string());
  }
  // argv still holding only "rm -rf --" means there is nothing to remove, and rm is not run.
  return argv.size() == 3 || run_tool(argv) == 0;
}

}  // namespace kx::gateway::update_tools
