/*
 * Simulates a Modbus device on a loopback TCP listener. serve() runs on its own thread and accepts
 * connections, giving each one a thread. That thread decodes RTU frames with libmodbus and answers
 * from a register table shared by all connections. Every piece of shared state sits under one
 * mutex, including the table, the recorded frames and the reply modes. Tests set registers or
 * reply modes from their own thread while requests arrive. Teardown stops accepting first, then
 * shuts the sockets down so that client threads leave their reads and can be joined.
 */
#include "t24k_simulator.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "kx/device/serial/register_accessors.hpp"

namespace kx::device::incubator::sim {

namespace {
// Sizes both the shared table and each connection's libmodbus mapping. set_register and
// get_register use at(), so an address outside 0 to 29999 throws std::out_of_range.
constexpr int register_count = 30000;
}

T24kSimulator::T24kSimulator(const std::string& address, unsigned short port)
    : host(address), registers(register_count, 0) {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  (void)setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  // inet_pton accepts only a dotted IPv4 address; anything else throws std::invalid_argument.
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) throw std::invalid_argument(address);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(listener, 4) != 0) {
    const int error = errno;
    ::close(listener);
    throw std::system_error(error, std::generic_category(), "bind " + address);
  }
  socklen_t length = sizeof where;
  // With port 0 the kernel picks the port, and this reads back which one.
  getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length);
  bound_port = ntohs(where.sin_port);
  // The pipe must exist before serve() starts, since serve() polls its read end.
  if (pipe2(wake, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  thread = std::thread([this] { serve(); });
}

T24kSimulator::~T24kSimulator() {
  const char stop = 'x';
  (void)!::write(wake[1], &stop, 1);
  // Joined before unplug, so no new client can be added while the existing ones are shut down.
  thread.join();
  // Shutting the sockets down makes each client's modbus_receive fail, so its thread returns and
  // can be joined.
  unplug();
  for (auto& t : client_threads) t.join();
  for (int fd : clients) ::close(fd);
  ::close(listener);
  ::close(wake[0]);
  ::close(wake[1]);
}

void T24kSimulator::set_register(int address, std::uint16_t value) {
  std::lock_guard<std::mutex> lock(mutex);
  registers.at(static_cast<std::size_t>(address)) = value;
}

std::uint16_t T24kSimulator::get_register(int address) const {
  std::lock_guard<std::mutex> lock(mutex);
  return registers.at(static_cast<std::size_t>(address));
}

void T24kSimulator::set_float(int address, float value) {
  // A float takes two registers. For example, 1.0f gives 0x0000 at address and 0x803F at
  // address+1.
  const auto pair = registers::dcba_from_float(value);
  set_register(address, pair[0]);
  set_register(address + 1, pair[1]);
}

void T24kSimulator::set_counting(int address) {
  std::lock_guard<std::mutex> lock(mutex);
  counting[address] = 0;
}

float T24kSimulator::get_float(int address) const {
  return registers::float_from_dcba(get_register(address), get_register(address + 1));
}

void T24kSimulator::set_muted(bool value) {
  std::lock_guard<std::mutex> lock(mutex);
  muted = value;
}

void T24kSimulator::set_raw_reply(const std::vector<std::uint8_t>& reply) {
  std::lock_guard<std::mutex> lock(mutex);
  raw_reply = reply;
}

void T24kSimulator::set_foreign_first(const std::vector<std::uint8_t>& frame, std::chrono::milliseconds gap) {
  std::lock_guard<std::mutex> lock(mutex);
  foreign_first = frame;
  foreign_gap = gap;
}

bool T24kSimulator::send_unasked(const std::vector<std::uint8_t>& frame) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (clients.empty()) return false;
    // The most recently accepted connection.
    fd = clients.back();
  }
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return false;
  // Delivered once the peer acknowledged every byte: nothing left in the send queue.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int unacknowledged = 0;
  // On Linux, SIOCOUTQ reports bytes sent but not yet acknowledged. The loop polls it every
  // millisecond for up to 5 s.
  while (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return unacknowledged == 0;
}

void T24kSimulator::unplug() {
  std::lock_guard<std::mutex> lock(mutex);
  // shutdown, not close: the descriptor numbers stay reserved until destruction. This applies to
  // every connection, even ones already ended.
  for (int fd : clients) ::shutdown(fd, SHUT_RDWR);
}

bool T24kSimulator::control(const std::string& line) {
  std::istringstream words(line);
  std::string verb, address, value;
  words >> verb >> address >> value;
  if (verb == "mute") return set_muted(true), true;
  if (verb == "unmute") return set_muted(false), true;
  if (verb == "unplug") return unplug(), true;
  if (verb == "set" && !value.empty()) {
    // "set 0 37.0" stores a float across registers 0 and 1. "set 25 32769" stores one raw
    // register; the cast keeps the low 16 bits, so 65537 would store 1.
    if (value.find('.') != std::string::npos)
      set_float(std::stoi(address), std::stof(value));
    else
      set_register(std::stoi(address), static_cast<std::uint16_t>(std::stoul(value)));
    return true;
  }
  return false;
}

std::vector<std::vector<std::uint8_t>> T24kSimulator::requests() const {
  std::lock_guard<std::mutex> lock(mutex);
  return frames.held();
}

std::vector<std::vector<std::uint8_t>> T24kSimulator::take_requests() {
  std::lock_guard<std::mutex> lock(mutex);
  return frames.take();
}

void T24kSimulator::keep_records(bool keep) {
  std::lock_guard<std::mutex> lock(mutex);
  frames.keep(keep);
}

void T24kSimulator::serve() {
  while (true) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
    // A poll error such as EINTR is retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // Wake readiness ends the loop even when a connection is also pending.
    if (fds[1].revents != 0) break;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A frame goes when it is sent (a foreign one, then the reply), not when the peer
    // acknowledges the one before it.
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard<std::mutex> lock(mutex);
    clients.push_back(fd);
    client_threads.emplace_back([this, fd] { serve_client(fd); });
  }
}

void T24kSimulator::serve_client(int fd) {
  modbus_mapping_t* mapping = modbus_mapping_new(0, 0, register_count, 0);
  // modbus_connect is never called; the accepted socket is handed over directly, so the device
  // path is not opened.
  modbus_t* context = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
  modbus_set_slave(context, 1);
  modbus_set_socket(context, fd);
  std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
  while (true) {
    const int length = modbus_receive(context, query);
    if (length < 0) {
      // A frame with a bad checksum or bad data is skipped and the connection kept. Any other
      // error, such as the peer closing or unplug, ends the connection.
      if (errno == EMBBADCRC || errno == EMBBADDATA) continue;
      break;
    }
    // Zero is a request libmodbus ignores, and no reply is sent.
    if (length == 0) continue;
    // The lock is held until written registers are stored, so a test that saw the reply
    // also sees the registers.
    std::lock_guard<std::mutex> lock(mutex);
    frames.add(std::vector<std::uint8_t>(query, query + length));
    if (length >= 4 && query[1] == 3) {
      // Function 3 is a read. Bytes 2 and 3 are the big-endian start address, so "01 03 00 18"
      // starts at 24. The count is raised before the reply, so the first read of a counted address
      // returns 1.0.
      if (const auto found = counting.find((query[2] << 8) | query[3]); found != counting.end()) {
        const auto pair = registers::dcba_from_float(static_cast<float>(++found->second));
        registers[static_cast<std::size_t>(found->first)] = pair[0];
        registers[static_cast<std::size_t>(found->first) + 1] = pair[1];
      }
    }
    // A muted request is still recorded and counted.
    if (muted) continue;
    if (!raw_reply.empty()) {
      (void)!::send(fd, raw_reply.data(), raw_reply.size(), MSG_NOSIGNAL);
      continue;
    }
    if (!foreign_first.empty()) {
      (void)!::send(fd, foreign_first.data(), foreign_first.size(), MSG_NOSIGNAL);
      // The sleep happens under the mutex, so other connections and setters wait out the gap too.
      std::this_thread::sleep_for(foreign_gap);
    }
    // The table goes into the mapping before the reply and comes back after it. That way writes
    // (function 16) reach the shared table, and every connection sees them.
    std::copy(registers.begin(), registers.end(), mapping->tab_registers);
    if (modbus_reply(context, query, length, mapping) < 0) break;
    std::copy(mapping->tab_registers, mapping->tab_registers + register_count, registers.begin());
  }
  // Freed on this thread once the loop ends. The descriptor stays in clients.
  modbus_free(context);
  modbus_mapping_free(mapping);
  std::lock_guard<std::mutex> lock(mutex);
  // The descriptor stays open until destruction so that unplug never hits a reused number.
  ::shutdown(fd, SHUT_RDWR);
}
}  // namespace kx::device::incubator::sim
