#include "kx/kxcertificateinstaller/certificate_upload.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace kx::gateway {

namespace {

constexpr std::size_t DEVELOP_PREFIX_LENGTH = 6;
constexpr std::size_t SERVICE_PREFIX_LENGTH = 9;
const std::string PEM_BEGIN = "-----BEGIN CERTIFICATE-----";
const std::string PEM_END = "-----END CERTIFICATE-----";

bool only_space(const std::string& text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (!std::isspace(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

bool readable_certificate(const std::string& block) {
  BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  if (bio == nullptr) {
    return false;
  }
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  const bool ok = certificate != nullptr;
  X509_free(certificate);
  BIO_free(bio);
  return ok;
}

}  // namespace

std::optional<std::map<std::string, std::string>> read_multipart(const std::string& body) {
  // The reader takes the boundary from the first line; a body that does not begin with "--"
  // (a preamble) has none.
  if (body.rfind("--", 0) != 0) {
    return std::nullopt;
  }
  std::map<std::string, std::string> parts;
  try {
    std::istringstream stream(body);
    Poco::Net::MultipartReader reader(stream);
    while (reader.hasNextPart()) {
      Poco::Net::MessageHeader header;
      reader.nextPart(header);
      if (!header.has("Content-Disposition")) {
        return std::nullopt;
      }
      std::string disposition;
      Poco::Net::NameValueCollection parameters;
      Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition"), disposition, parameters);
      if (!parameters.has("name")) {
        return std::nullopt;
      }
      std::string content{std::istreambuf_iterator<char>(reader.stream()), std::istreambuf_iterator<char>()};
      if (reader.stream().bad()) {
        return std::nullopt;
      }
      parts.emplace(parameters.get("name"), std::move(content));
    }
  } catch (const Poco::Exception&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (parts.empty()) {
    return std::nullopt;
  }
  return parts;
}

bool is_pem_certificate_chain(const std::string& text) {
  std::size_t position = 0;
  std::size_t count = 0;
  for (;;) {
    const std::size_t begin = text.find(PEM_BEGIN, position);
    if (begin == std::string::npos) {
      return count > 0 && only_space(text, position, text.size());
    }
    if (!only_space(text, position, begin)) {
      return false;
    }
    const std::size_t end = text.find(PEM_END, begin + PEM_BEGIN.size());
    if (end == std::string::npos) {
      return false;
    }
    position = end + PEM_END.size();
    if (!readable_certificate(text.substr(begin, position - begin) + "\n")) {
      return false;
    }
    ++count;
  }
}

bool is_acceptable_password(const std::string& password) {
  return password.size() <= MAX_PASSWORD_LENGTH && password.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

std::optional<std::pair<std::string, std::string>> read_password_prefixes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  const auto settings = nlohmann::json::parse(file, nullptr, false);
  if (!settings.is_object()) {
    return std::nullopt;
  }
  const auto develop = settings.find("develop_password_prefix");
  const auto service = settings.find("service_password_prefix");
  if (develop == settings.end() || service == settings.end() || !develop->is_string() || !service->is_string()) {
    return std::nullopt;
  }
  auto prefixes = std::make_pair(develop->get<std::string>(), service->get<std::string>());
  if (prefixes.first.size() != DEVELOP_PREFIX_LENGTH || prefixes.second.size() != SERVICE_PREFIX_LENGTH ||
      !is_acceptable_password(prefixes.first) || !is_acceptable_password(prefixes.second)) {
    return std::nullopt;
  }
  return prefixes;
}

ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input, bool capture_output,
                          int umask_value) {
  ProgramResult result;
  if (argv.empty()) {
    return result;
  }
  std::vector<char*> arguments;
  for (const auto& argument : argv) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);
  int input_pipe[2];
  int output_pipe[2] = {-1, -1};
  if (::pipe2(input_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  if (capture_output && ::pipe2(output_pipe, O_CLOEXEC) != 0) {
    ::close(input_pipe[0]);
    ::close(input_pipe[1]);
    return result;
  }
  // Written without blocking, so that output is read while the child is still reading its input.
  ::fcntl(input_pipe[1], F_SETFL, O_NONBLOCK);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (umask_value >= 0) {
      ::umask(static_cast<mode_t>(umask_value));
    }
    ::dup2(input_pipe[0], STDIN_FILENO);
    if (capture_output) {
      ::dup2(output_pipe[1], STDOUT_FILENO);
    }
    ::execvp(arguments[0], arguments.data());
    ::_exit(127);
  }
  ::close(input_pipe[0]);
  if (capture_output) {
    ::close(output_pipe[1]);
  }
  if (pid < 0) {
    ::close(input_pipe[1]);
    if (capture_output) {
      ::close(output_pipe[0]);
    }
    return result;
  }
  result.started = true;

  // A child that ends before reading all its input must not end this process with SIGPIPE: the
  // signal is blocked for this thread while writing, and a pending one is taken afterwards.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  int write_fd = input_pipe[1];
  int read_fd = capture_output ? output_pipe[0] : -1;
  std::size_t written = 0;
  if (input.empty()) {
    ::close(write_fd);
    write_fd = -1;
  }
  while (write_fd >= 0 || read_fd >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    if (write_fd >= 0) {
      fds[count++] = {write_fd, POLLOUT, 0};
    }
    if (read_fd >= 0) {
      fds[count++] = {read_fd, POLLIN, 0};
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      if (fds[i].fd == write_fd) {
        const ssize_t n = ::write(write_fd, input.data() + written, input.size() - written);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
        }
        if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
          ::close(write_fd);
          write_fd = -1;
        }
      } else {
        char buffer[4096];
        const ssize_t n = ::read(read_fd, buffer, sizeof buffer);
        if (n > 0) {
          result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(read_fd);
          read_fd = -1;
        }
      }
    }
  }
  if (write_fd >= 0) {
    ::close(write_fd);
  }
  if (read_fd >= 0) {
    ::close(read_fd);
  }
  const timespec no_wait{0, 0};
  while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return result;
    }
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace kx::gateway
