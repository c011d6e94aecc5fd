/*
 * Builds two hosts as network namespaces joined by a veth pair, each running its own dbus-daemon
 * and avahi-daemon, for zeroconf tests. Programs are started with fork and execvpe through "ip
 * netns exec"; run() collects their output, spawn_to_file() sends it to a log that the rig polls
 * to see a bus, a daemon or a publication come up. The constructor needs its steps in order:
 * namespaces, link, addresses and config files, then per side the bus before the daemon that
 * registers on it. Browsing parses avahi-browse's parsable output, and teardown() stops
 * publishers, daemons and buses before deleting the namespaces.
 */
#include "kx/testsupport/avahi_rig.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dbus/dbus.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/wait.hpp"

// The process environment, copied by ExecImage as the base of each child's environment.
extern char** environ;

namespace kx::testsupport {

namespace {

// Namespace names are this prefix, the owning test process's pid and a or b;
// sweep_stale_namespaces reads the pid back out of the name.
constexpr const char* NAMESPACE_PREFIX = "kxzc";
constexpr const char* SYSTEM_BUS_CONFIG = "/usr/share/dbus-1/system.conf";

struct CommandResult {
  int status = -1;  // exit code, or -1 when it did not exit normally in time
  std::string output;
};

/// argv and envp for execvpe, built before fork() so the child only calls async-signal-safe
/// functions.
struct ExecImage {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // An override replaces each inherited entry of the same name: the key is the text up to and
  // including '=', e.g. "DBUS_SYSTEM_BUS_ADDRESS=", and the overrides are appended after the
  // inherited entries left.
  ExecImage(std::vector<std::string> arguments, const std::vector<std::string>& overrides)
      : args(std::move(arguments)) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string text(*entry);
      bool replaced = false;
      for (const auto& override_entry : overrides) {
        const auto key = override_entry.substr(0, override_entry.find('=') + 1);
        if (text.compare(0, key.size(), key) == 0) {
          replaced = true;
        }
      }
      if (!replaced) {
        env.push_back(text);
      }
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    // The char pointers point into args and env, which no longer grow from here, so they stay
    // valid as long as the image does.
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    for (auto& entry : env) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
  }
};

/// Starts argv with the given environment overrides; stdout and stderr go to output_fd,
/// stdin is the null device. Returns the child's pid.
pid_t spawn_fd(const std::vector<std::string>& args, const std::vector<std::string>& env,
               int output_fd) {
  ExecImage image(args, env);
  // The parent's pid is taken before fork, so that the child can hand it to end_with_parent.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork() failed");
  }
  if (pid == 0) {
    end_with_parent(parent);
    // When /dev/null cannot be opened, the child keeps the parent's stdin.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
    }
    ::dup2(output_fd, STDOUT_FILENO);
    ::dup2(output_fd, STDERR_FILENO);
    ::execvpe(image.argv[0], image.argv.data(), image.envp.data());
    ::_exit(127);
  }
  return pid;
}

pid_t spawn_to_file(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::string& output_path) {
  // O_CLOEXEC keeps this descriptor out of every other program the test starts; the child gets its
  // own copies through dup2, which do not carry the flag, and the parent closes its copy once the
  // child exists.
  const int fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::runtime_error("cannot open " + output_path);
  }
  try {
    const pid_t pid = spawn_fd(args, env, fd);
    ::close(fd);
    return pid;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

/// Stops a child: SIGTERM, then SIGKILL when it has not ended within the grace time; reaps it.
void stop_child(pid_t pid) {
  // Zero and -1 stand for no process, as teardown and stop_daemon leave them, so stopping twice
  // does nothing.
  if (pid <= 0) {
    return;
  }
  ::kill(pid, SIGTERM);
  // Any non-zero waitpid result ends the wait: the pid reaped now, or -1 when it is not, or no
  // longer, a child to reap.
  const bool ended = wait_for([pid] { return ::waitpid(pid, nullptr, WNOHANG) != 0; },
                              std::chrono::seconds(5));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

/// Runs argv to its end (killed after the deadline) and collects stdout and stderr.
CommandResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  int fds[2];
  // The write end becomes the child's stdout and stderr; O_CLOEXEC keeps both ends out of other
  // children.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2() failed");
  }
  pid_t pid = -1;
  try {
    pid = spawn_fd(args, env, fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  CommandResult result;
  const auto end = std::chrono::steady_clock::now() + deadline;
  bool timed_out = false;
  char buffer[4096];
  // Reads until end of file, an error or the deadline, polling with the time that is left; a poll
  // interrupted by a signal is repeated.
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd entry{fds[0], POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
    if (n <= 0) {
      break;
    }
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // A timed-out child is killed first, since the blocking waitpid below would otherwise wait for
  // it without limit.
  if (timed_out) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // status stays -1 after a timeout or an end by signal, so only a clean exit can pass
  // run_checked.
  if (!timed_out && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  return result;
}

void run_checked(const std::vector<std::string>& args) {
  const CommandResult result = run(args);
  if (result.status != 0) {
    std::string line;
    for (const auto& arg : args) {
      line += arg + " ";
    }
    throw std::runtime_error("avahi rig: '" + line + "' failed: " + result.output);
  }
}

// Without PATH, a usual system search path is tried.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

// Only ESRCH means gone: a kill refused with EPERM still shows an existing process.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

/// Removes namespaces left behind by rig instances whose test process has died: ends the
/// processes still running inside them (daemons that process started), then deletes them.
void sweep_stale_namespaces() {
  const CommandResult list = run({"ip", "netns", "list"});
  std::stringstream lines(list.output);
  std::string line;
  // For a list line such as "kxzc1234a (id: 0)", match[1] is "kxzc1234a" and match[2] the owner
  // pid "1234".
  const std::regex ours(std::string("^(") + NAMESPACE_PREFIX + "([0-9]+)[ab])\\b.*");
  while (std::getline(lines, line)) {
    std::smatch match;
    if (!std::regex_match(line, match, ours)) {
      continue;
    }
    // Namespaces of this process, or of a process still alive, are left alone; the ones of this
    // process are cleaned up by the constructor before reuse.
    const pid_t owner = static_cast<pid_t>(std::stol(match[2].str()));
    if (owner == ::getpid() || process_alive(owner)) {
      continue;
    }
    const std::string ns = match[1].str();
    std::stringstream pids(run({"ip", "netns", "pids", ns}).output);
    pid_t pid = 0;
    // The processes left inside are killed before the delete, which takes the namespace away from
    // the list.
    while (pids >> pid) {
      ::kill(pid, SIGKILL);
    }
    run({"ip", "netns", "delete", ns});
  }
}

/// The system bus configuration with its own socket: no pid file, no user switch, no fork,
/// no service activation (nothing may be started outside the rig); the policy includes,
/// avahi-dbus.conf among them, are kept.
std::string bus_config(const std::string& socket_path) {
  // Starts from the installed system bus configuration, so that the policy for the avahi daemon's
  // bus name applies as on a real system.
  const std::string original = read_file(SYSTEM_BUS_CONFIG);
  if (original.empty()) {
    throw std::runtime_error(std::string("avahi rig: cannot read ") + SYSTEM_BUS_CONFIG);
  }
  std::string text = std::regex_replace(original, std::regex("<listen>[^<]*</listen>"),
                                        "<listen>unix:path=" + socket_path + "</listen>");
  text = std::regex_replace(
      text,
      std::regex("<user>[^<]*</user>|<fork/>|<standard_system_servicedirs/>|"
                 "<servicehelper>[^<]*</servicehelper>|<pidfile>[^<]*</pidfile>|<syslog/>"),
      "");
  // The copy lives in the rig's directory, so the relative policy directory is made absolute to
  // keep finding the installed policy files.
  text = std::regex_replace(text, std::regex("<includedir>system.d</includedir>"),
                            "<includedir>/usr/share/dbus-1/system.d</includedir>");
  return text;
}

// The host name is the namespace name, and the daemon serves only that namespace's veth end.
std::string daemon_config(const std::string& host_name, const std::string& interface) {
  return "[server]\nhost-name=" + host_name +
         "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" + interface +
         "\nenable-dbus=yes\n"
         "[wide-area]\nenable-wide-area=no\n"
         // Only the IPv4 address record: names resolve to the hosts' 192.0.2.x addresses.
         "[publish]\npublish-hinfo=no\npublish-workstation=no\npublish-aaaa-on-ipv4=no\n";
}

/// Undoes avahi-browse -p escaping: "\DDD" is a decimal byte, "\c" the character c.
std::string unescape(const std::string& text) {
  // For example "My\032Printer" becomes "My Printer" and "a\.b" becomes "a.b"; a trailing lone
  // backslash is kept.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3))));
      i += 3;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      out.push_back(text[++i]);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

/// The TXT field of a resolved line: quoted strings separated by blanks.
std::vector<std::string> parse_txt(const std::string& field) {
  // Text outside quotes is skipped; an opening quote without a closing one ends the list.
  std::vector<std::string> entries;
  std::size_t i = 0;
  while (i < field.size()) {
    if (field[i] != '"') {
      ++i;
      continue;
    }
    const std::size_t close = field.find('"', i + 1);
    if (close == std::string::npos) {
      break;
    }
    entries.push_back(field.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  return entries;
}

// Escapes are kept as they are, for unescape() to undo later; only the first nine semicolons
// split, so the tenth field, the TXT record, keeps any semicolons of its own.
std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      field.push_back(line[i]);
      field.push_back(line[++i]);
    } else if (line[i] == ';' && fields.size() < 9) {
      fields.push_back(field);
      field.clear();
    } else {
      field.push_back(line[i]);
    }
  }
  fields.push_back(field);
  return fields;
}

}  // namespace

// Checks in order: root, each needed program, the system bus configuration, then whether
// namespaces can be made; the first failure is the reason, and an empty text means the rig can
// run.
std::string AvahiRig::unavailable_reason() {
  if (::geteuid() != 0) {
    return "the avahi rig needs root (network namespaces, mounts)";
  }
  for (const char* program : {"ip", "unshare", "mount", "dbus-daemon", "dbus-send", "avahi-daemon",
                              "avahi-browse", "avahi-publish"}) {
    if (!on_path(program)) {
      return std::string("the avahi rig needs the program ") + program +
             " (packages iproute2, util-linux, dbus, avahi-daemon, avahi-utils)";
    }
  }
  if (read_file(SYSTEM_BUS_CONFIG).empty()) {
    return std::string("the avahi rig needs ") + SYSTEM_BUS_CONFIG;
  }
  // The namespace probe runs in a child process, so the test process itself stays in its own
  // namespaces.
  const pid_t probe = ::fork();
  if (probe == 0) {
    ::_exit(::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 ? 0 : 1);
  }
  int status = 0;
  if (probe < 0 || ::waitpid(probe, &status, 0) != probe || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "the kernel refuses new network or mount namespaces";
  }
  return "";
}

// A constructor that throws runs no destructor, so each failing step is undone here by teardown()
// before the exception goes on.
AvahiRig::AvahiRig() {
  const std::string tag = NAMESPACE_PREFIX + std::to_string(::getpid());
  hosts[0].ns = tag + "a";
  hosts[0].interface = "kxzc0";
  hosts[1].ns = tag + "b";
  hosts[1].interface = "kxzc1";
  try {
    sweep_stale_namespaces();
    for (auto& h : hosts) {
      // Its result is ignored: there is normally nothing to delete.
      run({"ip", "netns", "delete", h.ns});  // a leftover of a reused pid
      run_checked({"ip", "netns", "add", h.ns});
      run_checked({"ip", "-n", h.ns, "link", "set", "lo", "up"});
    }
    // The pair is made inside A, and its peer end is moved straight into B.
    run_checked({"ip", "-n", hosts[0].ns, "link", "add", hosts[0].interface, "type", "veth", "peer",
                 "name", hosts[1].interface, "netns", hosts[1].ns});
    for (Side side : {Side::A, Side::B}) {
      const Host& h = host(side);
      run_checked({"ip", "-n", h.ns, "addr", "add", address(side) + "/24", "dev", h.interface});
      run_checked({"ip", "-n", h.ns, "link", "set", h.interface, "multicast", "on", "up"});
      dir.write(h.ns + "/bus.conf", bus_config(host_dir(side) + "/bus.sock"));
      dir.write(h.ns + "/avahi-daemon.conf", daemon_config(h.ns, h.interface));
    }
    // The bus of a side comes up first: start_bus returns only once the bus answers, and the
    // daemon with enable-dbus registers on that bus.
    for (Side side : {Side::A, Side::B}) {
      start_bus(side);
      start_daemon(side);
    }
  } catch (...) {
    teardown();
    throw;
  }
}

AvahiRig::~AvahiRig() { teardown(); }

// Publishers go first, then each side's daemon before its bus; the pids are reset to -1 so that
// stop_child skips them on any later call.
void AvahiRig::teardown() {
  for (auto& entry : publishers) {
    stop_child(entry.first);
  }
  publishers.clear();
  for (auto& h : hosts) {
    stop_child(h.daemon_pid);
    h.daemon_pid = -1;
    stop_child(h.bus_pid);
    h.bus_pid = -1;
    if (!h.ns.empty()) {
      run({"ip", "netns", "delete", h.ns});
    }
  }
}

const std::string& AvahiRig::namespace_name(Side side) const { return host(side).ns; }

std::string AvahiRig::host_dir(Side side) const { return dir.file(host(side).ns); }

std::string AvahiRig::bus_address(Side side) const {
  return "unix:path=" + host_dir(side) + "/bus.sock";
}

void AvahiRig::use_bus(Side side) const {
  // libdbus reads the system bus address once per process, until dbus_shutdown: an earlier test's
  // rig would be asked otherwise. No connection of libdbus is open before the test uses the bus.
  ::dbus_shutdown();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address(side).c_str(), 1);
}

std::string AvahiRig::address(Side side) { return side == Side::A ? "192.0.2.1" : "192.0.2.2"; }

// The number of starts names the log, so a restarted daemon writes a fresh file and a search for
// its startup line cannot hit the previous run's; before the first start the file does not exist
// and the log reads empty.
std::string AvahiRig::daemon_log_path(Side side) const {
  return host_dir(side) + "/avahi-daemon." + std::to_string(host(side).daemon_starts) + ".log";
}

std::string AvahiRig::daemon_log(Side side) const { return read_file(daemon_log_path(side)); }

void AvahiRig::start_bus(Side side) {
  Host& h = host(side);
  h.bus_pid = spawn_to_file({"ip", "netns", "exec", h.ns, "dbus-daemon",
                             "--config-file=" + host_dir(side) + "/bus.conf", "--nofork",
                             "--nopidfile"},
                            {}, host_dir(side) + "/bus.log");
  const std::string bus = bus_address(side);
  // The bus is up once a GetId call on its socket succeeds; each try has two seconds.
  const bool up = wait_for(
      [&] {
        return run({"dbus-send", "--bus=" + bus, "--print-reply", "--dest=org.freedesktop.DBus",
                    "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"},
                   {}, std::chrono::seconds(2))
                   .status == 0;
      },
      std::chrono::seconds(10));
  if (!up) {
    throw std::runtime_error("avahi rig: the bus of " + h.ns +
                             " did not come up: " + read_file(host_dir(side) + "/bus.log"));
  }
}

void AvahiRig::start_daemon(Side side) {
  Host& h = host(side);
  // Does nothing while the daemon of that side runs.
  if (h.daemon_pid > 0) {
    return;
  }
  ++h.daemon_starts;
  // A private mount namespace with a tmpfs over /run keeps the daemon's fixed pid file and
  // socket away from the host's.
  h.daemon_pid = spawn_to_file(
      {"ip", "netns", "exec", h.ns, "unshare", "--mount", "sh", "-c",
       "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec avahi-daemon -f \"$0\" "
       "--no-drop-root --no-chroot --no-rlimits --no-proc-title",
       host_dir(side) + "/avahi-daemon.conf"},
      {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(side)}, daemon_log_path(side));
  const pid_t pid = h.daemon_pid;
  bool exited = false;
  const bool up = wait_for(
      [&] {
        // A daemon that exits ends the wait at once, as a failure, without running out the full
        // fifteen seconds.
        if (::waitpid(pid, nullptr, WNOHANG) != 0) {
          exited = true;
          return true;
        }
        return daemon_log(side).find("Server startup complete") != std::string::npos;
      },
      std::chrono::seconds(15));
  if (!up || exited) {
    if (!exited) {
      stop_child(pid);
    }
    h.daemon_pid = -1;
    throw std::runtime_error("avahi rig: avahi-daemon of " + h.ns +
                             " did not start: " + daemon_log(side));
  }
}

void AvahiRig::stop_daemon(Side side) {
  Host& h = host(side);
  stop_child(h.daemon_pid);
  h.daemon_pid = -1;
}

namespace {

// The pause before each cache browse but the first in browse_cache_until.
constexpr std::chrono::milliseconds CACHE_BROWSE_SPACING{100};

// Browses until the predicate holds for the result or the deadline passes; the last result.
std::vector<BrowsedService> poll_browse(const std::function<std::vector<BrowsedService>()>& browse_once,
                                        const std::function<bool(const std::vector<BrowsedService>&)>& predicate,
                                        std::chrono::milliseconds deadline) {
  // Returns the last result even when the predicate never held, so a caller can show what it saw.
  std::vector<BrowsedService> last;
  wait_for(
      [&] {
        last = browse_once();
        return predicate(last);
      },
      deadline);
  return last;
}

}  // namespace

std::vector<BrowsedService> AvahiRig::browse(Side side, const std::string& type) const {
  // avahi-browse -r resolves, -t ends after the first full listing, -p prints parsable lines;
  // browse_cache uses -c to read the daemon's cache only.
  return browse_with(side, "-rtp", type);
}

std::vector<BrowsedService> AvahiRig::browse_cache(Side side, const std::string& type) const {
  return browse_with(side, "-rcp", type);
}

std::vector<BrowsedService> AvahiRig::browse_cache_until(
    Side side, const std::string& type,
    const std::function<bool(const std::vector<BrowsedService>&)>& predicate,
    std::chrono::milliseconds deadline) const {
  // A cache browse returns at once: a pause between them keeps the polling from filling the
  // machine with short-lived processes.
  bool first = true;
  return poll_browse(
      [&] {
        if (!first) {
          std::this_thread::sleep_for(CACHE_BROWSE_SPACING);
        }
        first = false;
        return browse_cache(side, type);
      },
      predicate, deadline);
}

std::vector<BrowsedService> AvahiRig::browse_with(Side side, const std::string& options,
                                                  const std::string& type) const {
  const CommandResult result =
      run({"ip", "netns", "exec", host(side).ns, "avahi-browse", options, type},
          {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(side)}, std::chrono::seconds(10));
  std::vector<BrowsedService> services;
  std::stringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    // Only resolved lines start with "=;"; the "+" and "-" lines of found and removed services
    // carry no address and are skipped.
    if (line.rfind("=;", 0) != 0) {
      continue;
    }
    const auto fields = split_fields(line);
    if (fields.size() < 10) {
      continue;
    }
    BrowsedService service;
    service.interface = fields[1];
    service.protocol = fields[2];
    service.name = unescape(fields[3]);
    service.type = fields[4];
    service.domain = fields[5];
    service.host = fields[6];
    service.address = fields[7];
    // std::stoul throws on a port field that is not a number.
    service.port = static_cast<std::uint16_t>(std::stoul(fields[8]));
    service.txt = parse_txt(fields[9]);
    services.push_back(std::move(service));
  }
  return services;
}

std::vector<BrowsedService> AvahiRig::browse_until(
    Side side, const std::string& type,
    const std::function<bool(const std::vector<BrowsedService>&)>& predicate,
    std::chrono::milliseconds deadline) const {
  return poll_browse([&] { return browse(side, type); }, predicate, deadline);
}

pid_t AvahiRig::publish(Side side, const std::string& name, const std::string& type,
                        std::uint16_t port, const std::vector<std::string>& txt) {
  std::vector<std::string> args{"ip",  "netns", "exec", host(side).ns, "avahi-publish",
                                "-s",  name,    type,   std::to_string(port)};
  args.insert(args.end(), txt.begin(), txt.end());
  const std::string output =
      host_dir(side) + "/publish." + std::to_string(publishers.size()) + ".log";
  const pid_t pid = spawn_to_file(args, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(side)}, output);
  // The pid is the publisher's handle: wait_established and unpublish know only publishers
  // recorded here.
  publishers[pid] = output;
  return pid;
}

// Returns the name avahi-publish reports in its log once established, or an empty text for an
// unknown pid or no such line within the deadline.
std::string AvahiRig::wait_established(pid_t publisher, std::chrono::milliseconds deadline) const {
  const auto found = publishers.find(publisher);
  if (found == publishers.end()) {
    return "";
  }
  const std::regex established("Established under name '([^']*)'");
  std::string name;
  wait_for(
      [&] {
        std::smatch match;
        const std::string text = read_file(found->second);
        if (std::regex_search(text, match, established)) {
          name = match[1].str();
          return true;
        }
        return false;
      },
      deadline);
  return name;
}

void AvahiRig::unpublish(pid_t publisher) {
  // A pid this rig did not start is neither signalled nor waited for.
  if (publishers.erase(publisher) > 0) {
    stop_child(publisher);
  }
}

// Compares the unescaped name exactly, case included.
std::vector<BrowsedService> services_named(const std::vector<BrowsedService>& services,
                                           const std::string& name) {
  std::vector<BrowsedService> named;
  for (const auto& service : services) {
    if (service.name == name) {
      named.push_back(service);
    }
  }
  return named;
}

}  // namespace kx::testsupport
