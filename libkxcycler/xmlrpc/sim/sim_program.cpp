#include "sim_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace kx::device::xmlrpc::sim {

bool common_control(XmlRpcSimulator& device, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "silent") return device.silent(true), true;
  if (verb == "speak") return device.silent(false), true;
  if (verb == "down") return device.down(), true;
  std::string method;
  if (!(in >> method)) return false;
  if (verb == "fault") return device.fault(method, true), true;
  if (verb == "answer") return device.fault(method, false), true;
  if (verb != "set") return false;
  // The value is the longest rest that reads as JSON; the words before it select the calls.
  std::string rest;
  std::getline(in, rest);
  std::vector<std::string> words;
  std::size_t at = 0;
  for (;;) {
    at = rest.find_first_not_of(' ', at);
    if (at == std::string::npos) return false;
    try {
      device.set(method, words, from_json(rest.substr(at)));
      return true;
    } catch (const std::invalid_argument&) {
    }
    const std::size_t end = rest.find(' ', at);
    if (end == std::string::npos) return false;
    words.push_back(rest.substr(at, end - at));
    at = end;
  }
}

int run_program(int argc, char** argv, const std::set<std::string>& family_options,
                const std::function<Program(const ProgramOptions&)>& make) {
  // A simulator never outlives whoever started it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;
  ProgramOptions options;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc || name.compare(0, 2, "--") != 0) return std::cerr << "usage: --option value ...\n", 2;
    const std::string value = argv[i + 1];
    if (name == "--bind") {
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
    } else if (family_options.count(name.substr(2))) {
      options.family[name.substr(2)] = value;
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

  Program program;
  try {
    program = make(options);
  } catch (const std::exception& error) {
    std::cerr << "cannot start: " << error.what() << "\n";
    return 2;
  }
  std::ofstream wire;
  if (!options.wire.empty()) {
    wire.open(options.wire, std::ios::app);
    program.device->on_call([&wire](const std::string& line) { wire << line << std::endl; });
  }
  if (!options.control.empty()) {
    std::thread([&program, path = options.control] {
      // Opened for reading and writing, so it never sees end of file between writers.
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return;
      std::string pending;
      char chunk[256];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          if (!program.control(line) && !common_control(*program.device, line))
            std::cerr << "unknown control line: " << line << std::endl;
        }
      }
    }).detach();
  }
  std::cout << "READY " << program.device->where() << std::endl;
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  std::cout.flush();
  std::_Exit(0);
}

}  // namespace kx::device::xmlrpc::sim
