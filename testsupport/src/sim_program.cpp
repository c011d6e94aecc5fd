#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "kx/testsupport/sim_program.hpp"

namespace kx::testsupport {

namespace {

/// A control line longer than this is left out (up to its end of line).
constexpr std::size_t MAX_CONTROL_LINE = 1 << 20;

/// The program's name, before each line it writes on standard error.
std::string name_of_program = "simulator";

void say(const std::string& text) { std::cerr << name_of_program << ": " << text << std::endl; }

/// The text of the exception being handled; only inside a handler.
std::string exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

/// An exception escaping any thread of the program (the simulators' own too) ends it with a line
/// and exit code 1 instead of an abort.
[[noreturn]] void end_on_terminate() {
  std::string text = "terminate called without an active exception";
  if (const auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (...) {
      text = exception_text();
    }
  }
  say("unexpected failure: " + text);
  std::_Exit(1);
}

ProgramOptions parse_options(int argc, char** argv, const std::vector<std::string>& own_options) {
  static const std::vector<std::string> common = {"--link", "--bind", "--serial", "--wire", "--control"};
  ProgramOptions options;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    const bool own = std::find(own_options.begin(), own_options.end(), name) != own_options.end();
    if (!own && std::find(common.begin(), common.end(), name) == common.end())
      throw BadOption("unknown option " + name);
    if (i + 1 >= argc) throw BadOption("option " + name + " needs a value");
    const std::string value = argv[i + 1];
    if (own) {
      options.more[name] = value;
    } else if (name == "--link") {
      options.link = value;
    } else if (name == "--bind") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) throw BadOption("--bind ADDR:PORT, not " + value);
      try {
        options.bind_port = static_cast<unsigned short>(whole_number(value.substr(colon + 1), 0, 65535));
      } catch (const std::invalid_argument& e) {
        throw BadOption("--bind ADDR:PORT, not " + value + ": " + e.what());
      }
      options.bind_address = value.substr(0, colon);
    } else if (name == "--serial") {
      options.serial = value;
    } else if (name == "--wire") {
      options.wire = value;
    } else {
      options.control = value;
    }
  }
  return options;
}

/// The control FIFO, opened for reading and writing so that it never sees end of file between
/// writers.
int open_control(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open the control FIFO " + path);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
    ::close(fd);
    throw BadOption("--control " + path + " is not a FIFO");
  }
  return fd;
}

/// The shared main once the options are read: the program, its threads and the wait for a signal.
class Runner {
 public:
  Runner(ProgramOptions options, const sigset_t& stop) : options(std::move(options)), stop(stop) {}
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  /// Builds the program and serves it until a signal; returns the exit code. Throws when the
  /// program cannot be started.
  int run(const std::function<Program(const ProgramOptions&)>& make) {
    if (!options.control.empty()) {
      control_fd = open_control(options.control);
      if (::pipe2(wake, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    if (!options.wire.empty()) {
      wire_log.open(options.wire, std::ios::app);
      if (!wire_log) throw std::runtime_error("cannot open the wire log " + options.wire);
    }
    program = make(options);
    if (control_fd >= 0) control = std::thread([this] { guarded("control", [this] { read_control(); }); });
    if (!options.wire.empty() && program.attach_wire) {
      program.attach_wire([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        wire_log << line << std::endl;
      });
    } else if (!options.wire.empty()) {
      wire = std::thread([this] { guarded("wire log", [this] { write_frames(); }); });
    }
    std::cout << "READY " << program.where() << std::endl;
    ready = true;
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    end_threads();
    guarded("finish", [this] {
      if (program.finish) program.finish();
      // The link the program made for --link (a program fails before it is ready when it cannot).
      struct stat status {};
      if (!options.link.empty() && ::lstat(options.link.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
        ::unlink(options.link.c_str());
    });
    std::lock_guard<std::mutex> lock(mutex);
    if (failure.empty()) return 0;
    say(failure);
    return 1;
  }

  /// Whether the program got ready (and served until a signal).
  bool started() const { return ready; }

  /// Ends the control and wire threads.
  void end_threads() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    stopping.notify_all();
    if (wake[1] >= 0) {
      const char byte = 'x';
      (void)!::write(wake[1], &byte, 1);
    }
    if (control.joinable()) control.join();
    if (wire.joinable()) wire.join();
  }

 private:
  /// Runs a thread body; a failure ends the program (through the signal the main thread waits for).
  void guarded(const std::string& part, const std::function<void()>& body) {
    try {
      body();
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (failure.empty()) failure = part + ": " + exception_text();
      }
      ::kill(::getpid(), SIGTERM);
    }
  }

  void read_control() {
    std::string pending;
    bool skipping = false;
    char chunk[4096];
    while (true) {
      pollfd fds[2] = {{control_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "poll");
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(control_fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) throw std::system_error(n < 0 ? errno : EPIPE, std::generic_category(), "read " + options.control);
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (skipping) {
          // The rest of a line refused already.
          skipping = false;
        } else if (line.size() > MAX_CONTROL_LINE) {
          say(too_long());
        } else {
          apply(line);
        }
      }
      if (pending.size() > MAX_CONTROL_LINE) {
        if (!skipping) say(too_long());
        skipping = true;
        pending.clear();
      }
    }
  }

  static std::string too_long() {
    return "control line longer than " + std::to_string(MAX_CONTROL_LINE) + " bytes left out";
  }

  void apply(const std::string& line) {
    try {
      if (!program.control(line)) say("unknown control line: " + line);
    } catch (...) {
      say("bad control line: " + line + ": " + exception_text());
    }
  }

  void write_frames() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!done) {
      lock.unlock();
      const auto frames = program.new_frames();
      lock.lock();
      for (const auto& frame : frames) wire_log << frame << '\n';
      wire_log.flush();
      if (!wire_log) throw std::runtime_error("cannot write " + options.wire);
      stopping.wait_for(lock, std::chrono::milliseconds(20), [this] { return done; });
    }
  }

  const ProgramOptions options;
  const sigset_t& stop;
  Program program;
  int control_fd = -1;
  int wake[2] = {-1, -1};
  std::mutex mutex;
  std::condition_variable stopping;
  bool done = false;
  bool ready = false;
  std::string failure;
  std::ofstream wire_log;
  std::thread control;
  std::thread wire;
};

}  // namespace

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char pair[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    if (!text.empty()) text += ' ';
    text += pair;
  }
  return text;
}

long long whole_number(const std::string& text, long long min, long long max) {
  const std::string range = " is not a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  std::size_t used = 0;
  long long value = 0;
  try {
    // std::stoll takes leading blanks and a plus sign; a whole number here has neither.
    if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) throw std::invalid_argument(text);
    value = std::stoll(text, &used, 10);
  } catch (const std::logic_error&) {
    throw std::invalid_argument("'" + text + "'" + range);
  }
  if (used != text.size() || value < min || value > max) throw std::invalid_argument("'" + text + "'" + range);
  return value;
}

int run_program(int argc, char** argv, const std::function<Program(const ProgramOptions&)>& make,
                const std::vector<std::string>& own_options) {
  // A simulator never outlives whoever started it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;
  if (argc > 0) {
    const std::string path = argv[0];
    name_of_program = path.substr(path.rfind('/') + 1);
  }
  std::set_terminate(end_on_terminate);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before any thread starts, so that only sigwait takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Destroyed (if at all) after main's own objects: the simulators' threads may use it until then.
  static std::optional<Runner> runner;
  int code = 1;
  try {
    runner.emplace(parse_options(argc, argv, own_options), stop);
    code = runner->run(make);
  } catch (const BadOption& e) {
    say(e.what());
    code = 2;
  } catch (...) {
    say("cannot start: " + exception_text());
  }
  if (runner) runner->end_threads();
  std::cout.flush();
  // After a signal the program's threads may still use what main holds: end without destructors.
  // A program that did not start is torn down by main's destructors.
  if (runner && runner->started()) std::_Exit(code);
  return code;
}

}  // namespace kx::testsupport
