// Stand-in for the journal reader in the forwarder's tests. It is found first on PATH under the
// name "journalctl" and
//  - appends its arguments (one line, joined by blanks) and then "pid <pid>" to the file named by
//    $FAKE_JOURNALCTL_RECORD,
//  - copies the file named by $FAKE_JOURNALCTL_OUTPUT to standard output,
//  - exits when $FAKE_JOURNALCTL_EXIT is set, else waits until it is ended by its pid.
// It dies with the process that started it.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written <= 0) {
      return;
    }
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) {
    return 1;
  }
  if (const char* record = std::getenv("FAKE_JOURNALCTL_RECORD")) {
    std::string line = "journalctl";
    for (int i = 1; i < argc; ++i) {
      line += std::string(" ") + argv[i];
    }
    line += "\npid " + std::to_string(::getpid()) + "\n";
    const int fd = ::open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all(fd, line);
      ::close(fd);
    }
  }
  if (const char* output = std::getenv("FAKE_JOURNALCTL_OUTPUT")) {
    const int fd = ::open(output, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buffer[4096];
      ssize_t got = 0;
      while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) {
        write_all(STDOUT_FILENO, std::string(buffer, static_cast<std::size_t>(got)));
      }
      ::close(fd);
    }
  }
  if (std::getenv("FAKE_JOURNALCTL_EXIT") != nullptr) {
    return 0;
  }
  while (true) {
    ::pause();
  }
}
