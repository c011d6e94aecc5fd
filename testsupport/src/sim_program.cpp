#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "kx/testsupport/sim_program.hpp"

namespace kx::testsupport {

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

int run_program(int argc, char** argv, const std::function<Program(const ProgramOptions&)>& make,
                const std::vector<std::string>& own_options) {
  // A simulator never outlives whoever started it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;
  ProgramOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--link") {
      options.link = value;
    } else if (name == "--bind") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) return std::cerr << "--bind ADDR:PORT\n", 2;
      options.bind_address = value.substr(0, colon);
      options.bind_port = static_cast<unsigned short>(std::stoi(value.substr(colon + 1)));
    } else if (name == "--serial") {
      options.serial = value;
    } else if (name == "--wire") {
      options.wire = value;
    } else if (name == "--control") {
      options.control = value;
    } else if (std::find(own_options.begin(), own_options.end(), name) != own_options.end()) {
      options.more[name] = value;
    } else {
      std::cerr << "unknown option " << name << "\n";
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Program program = make(options);
  std::atomic<bool> done{false};
  std::thread control;
  if (!options.control.empty()) {
    control = std::thread([&] {
      // Opened for reading and writing, so it never sees end of file between writers.
      const int fd = ::open(options.control.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return;
      std::string pending;
      char chunk[256];
      while (!done) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          if (!program.control(line)) std::cerr << "unknown control line: " << line << std::endl;
        }
      }
      ::close(fd);
    });
  }
  std::thread wire;
  std::ofstream wire_log;
  std::mutex wire_mutex;
  if (!options.wire.empty() && program.attach_wire) {
    wire_log.open(options.wire, std::ios::app);
    program.attach_wire([&](const std::string& line) {
      std::lock_guard<std::mutex> lock(wire_mutex);
      wire_log << line << std::endl;
    });
  } else if (!options.wire.empty()) {
    wire = std::thread([&] {
      std::ofstream out(options.wire, std::ios::app);
      while (!done) {
        for (const auto& frame : program.new_frames()) out << frame << '\n';
        out.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  std::cout << "READY " << program.where() << std::endl;
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  done = true;
  if (wire.joinable()) wire.join();
  if (control.joinable()) control.detach();
  std::_Exit(0);
}

}  // namespace kx::testsupport
