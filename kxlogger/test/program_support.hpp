#pragma once

// Fixtures of the program tests: the program as a child of the test, mosquitto_pub runs, a
// readiness socket, an MQTT listener and an HTTP PUT server on loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <mqtt/async_client.h>

#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/wait.hpp"

extern char** environ;

namespace kx::gateway::test {

/// Starts argv with the environment of the test plus the given variables, standard input from
/// input_file (or /dev/null) and standard output and error into output_file (or /dev/null). The
/// child is killed when the test process dies. Returns its pid; throws when fork fails.
inline pid_t spawn(const std::vector<std::string>& argv,
                   const std::vector<std::pair<std::string, std::string>>& env,
                   const std::string& input_file, const std::string& output_file) {
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string text(*e);
    bool replaced = false;
    for (const auto& [name, value] : env) {
      replaced = replaced || text.rfind(name + "=", 0) == 0;
    }
    // Loopback transfers of the tests never go through a proxy.
    const bool proxy = text.rfind("http_proxy=", 0) == 0 || text.rfind("https_proxy=", 0) == 0 ||
                       text.rfind("HTTP_PROXY=", 0) == 0 || text.rfind("HTTPS_PROXY=", 0) == 0 ||
                       text.rfind("ALL_PROXY=", 0) == 0 || text.rfind("all_proxy=", 0) == 0;
    if (!replaced && !proxy) {
      env_texts.push_back(text);
    }
  }
  for (const auto& [name, value] : env) {
    env_texts.push_back(name + "=" + value);
  }
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env_texts) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork() failed");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      ::_exit(126);
    }
    const int in = ::open(input_file.empty() ? "/dev/null" : input_file.c_str(), O_RDONLY);
    const int out = output_file.empty()
                        ? ::open("/dev/null", O_WRONLY)
                        : ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) {
      ::_exit(125);
    }
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

/// Waits for the child; its exit code, 128 + signal, or -1.
inline int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

/// Runs a program to its end; its status.
inline int run(const std::vector<std::string>& argv, const std::string& input_file = "") {
  return wait_child(spawn(argv, {}, input_file, ""));
}

/// A long-running child, stopped (SIGTERM, SIGKILL after 5 s) and reaped on destruction.
class ChildProgram {
 public:
  ChildProgram(const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::string>>& env,
               const std::string& output_file)
      : pid(spawn(argv, env, "", output_file)) {}
  ~ChildProgram() { stop(); }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  /// True while the child has not ended.
  bool running() {
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
    }
    return pid > 0;
  }

  void stop() {
    if (!running()) {
      return;
    }
    ::kill(pid, SIGTERM);
    if (!kx::testsupport::wait_for([this] { return !running(); }, std::chrono::seconds(5))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
  }

 private:
  pid_t pid;
  int status = 0;
};

using kx::testsupport::NotifySocket;

/// A plain MQTT client of the test: records every message on its filter.
class MqttListener {
 public:
  struct Message {
    std::string topic;
    std::string payload;
  };

  MqttListener(const kx::testsupport::MosquittoBroker& broker, const std::string& filter)
      : client("tcp://127.0.0.1:" + std::to_string(broker.port()),
               "kxlogger_listener_" + std::to_string(::getpid()) + "_" + std::to_string(next_number++)) {
    client.set_message_callback([this](mqtt::const_message_ptr message) {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back({message->get_topic(), message->get_payload_str()});
    });
    client.connect()->wait();
    client.subscribe(filter, 2)->wait();
  }
  ~MqttListener() {
    try {
      client.disconnect()->wait_for(std::chrono::seconds(5));
    } catch (const mqtt::exception&) {
    }
  }
  MqttListener(const MqttListener&) = delete;
  MqttListener& operator=(const MqttListener&) = delete;

  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }

  bool wait_for_count(std::size_t count,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return kx::testsupport::wait_for([&] { return messages().size() >= count; }, deadline);
  }

 private:
  static inline std::atomic<int> next_number{0};
  mqtt::async_client client;
  mutable std::mutex mutex;
  std::vector<Message> received;
};

/// An HTTP/1.1 server on a free loopback port that stores every request and answers by path:
/// "/ok…" 200, "/created…" 201, "/empty…" 204, "/drop…" closes without an answer, else 404.
/// on_request runs on the server thread before the answer (while the client still waits).
class PutServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string body;
  };

  explicit PutServer(std::function<void()> on_request = {}) : on_request(std::move(on_request)) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot start the PUT server");
    }
    server_port = ntohs(address.sin_port);
    server = std::thread([this] { serve(); });
  }
  ~PutServer() {
    stopping = true;
    ::shutdown(fd, SHUT_RDWR);
    server.join();
    ::close(fd);
  }
  PutServer(const PutServer&) = delete;
  PutServer& operator=(const PutServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_port) + path;
  }

  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }

 private:
  void serve() {
    while (!stopping) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 100) != 1) {
        continue;
      }
      const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        continue;
      }
      handle(connection);
      ::close(connection);
    }
  }

  static bool read_more(int connection, std::string& data) {
    pollfd waiting{connection, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) != 1) {
      return false;
    }
    char buffer[65536];
    const ssize_t size = ::recv(connection, buffer, sizeof(buffer), 0);
    if (size <= 0) {
      return false;
    }
    data.append(buffer, static_cast<std::size_t>(size));
    return true;
  }

  static void send_text(int connection, const std::string& text) {
    ::send(connection, text.data(), text.size(), MSG_NOSIGNAL);
  }

  void handle(int connection) {
    std::string data;
    std::size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(connection, data)) {
        return;
      }
    }
    const std::string head = data.substr(0, header_end);
    std::string body = data.substr(header_end + 4);
    Request request;
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    request.method = head.substr(0, first_space);
    request.target = head.substr(first_space + 1, second_space - first_space - 1);
    std::string lower = head;
    for (auto& c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::size_t content_length = 0;
    const auto length_at = lower.find("\r\ncontent-length:");
    if (length_at != std::string::npos) {
      content_length = std::stoul(head.substr(length_at + 17));
    }
    if (lower.find("\r\nexpect: 100-continue") != std::string::npos) {
      send_text(connection, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    while (body.size() < content_length) {
      if (!read_more(connection, body)) {
        break;
      }
    }
    request.body = body;
    if (on_request) {
      on_request();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(request);
    }
    const std::map<std::string, std::string> answers = {
        {"/ok", "200 OK"}, {"/created", "201 Created"}, {"/empty", "204 No Content"}};
    if (request.target.rfind("/drop", 0) == 0) {
      return;
    }
    std::string status = "404 Not Found";
    for (const auto& [prefix, answer] : answers) {
      if (request.target.rfind(prefix, 0) == 0) {
        status = answer;
      }
    }
    send_text(connection, "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }

  std::function<void()> on_request;
  int fd = -1;
  std::uint16_t server_port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::vector<Request> received;
  std::thread server;
};

}  // namespace kx::gateway::test
