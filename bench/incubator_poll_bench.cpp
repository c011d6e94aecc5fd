// One running pass of the incubator service (model built once, the pass under the tree lock)
// against each incubator simulator: Orlenta on a pty, H417 and T24k on loopback. Beside each,
// the simulator's bare round trip in the same run: one raw request and its answer on the same
// pty or socket, written by hand. Counters: round_trips (device requests per pass, as the
// simulator counted them), bare_us (the bare round trip) and floor_us (round_trips x bare_us).
// The bare round trips are made between the measured passes, as many as a pass has exchanges,
// so that both see the same scheduling; the Orlenta's pty has room for one opener, so its bare
// round trips go to a second Orlenta simulator on a pty of its own.
// The Orlenta and T24k lines are in doubt for their doubt bound after they were opened (every
// reply then waits the window): their passes are measured once the bound has passed, a healthy
// line in step; in_doubt_us is the mean pass before (left out when none ended within the bound:
// the Orlenta's start outlasts its bound) and lock_us the time a measured pass held the tree lock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "h417_simulator.hpp"
#include "kx/device/incubator/orlenta_device.hpp"
#include "kx/device/incubator/t24k_connection.hpp"
#include "kx/kxdevincubator/incubator_device_service.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/information_model/event/event_dao_dummy.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "orlenta_simulator.hpp"
#include "t24k_simulator.hpp"

namespace {

namespace im = kx::information_model;
namespace sim = kx::device::incubator::sim;
using Clock = std::chrono::steady_clock;

// The service with the real-time entries the life cycle would create.
class BenchService : public kx::gateway::IncubatorDeviceService {
 public:
  explicit BenchService(const std::vector<std::string>& arguments) : IncubatorDeviceService(arguments) {
    real_time_data.emplace(device.get_serial_number());
  }
};

struct Rig {
  std::unique_ptr<BenchService> service;
  std::unique_ptr<im::pattern::System> system;
  im::event::EventDAODummy events;
  /// When the device's line was opened: not before the first, not after the second.
  Clock::time_point opened_from;
  Clock::time_point opened_by;
  /// The time the passes held the tree lock, and their number.
  Clock::duration locked{};
  std::size_t passes = 0;

  explicit Rig(const std::vector<std::string>& arguments) {
    opened_from = Clock::now();
    service = std::make_unique<BenchService>(arguments);
    opened_by = Clock::now();
    system = std::make_unique<im::pattern::System>("unknown/bench", "", "bench", "");
    system->lock();
    service->pre_running_task(*system, events);
    system->unlock();
  }
  ~Rig() { system.reset(); }

  void pass() {
    system->lock();
    const auto start = Clock::now();
    try {
      service->periodic_running_task(*system, events);
    } catch (...) {
      system->unlock();
      throw;
    }
    locked += Clock::now() - start;
    ++passes;
    system->unlock();
  }
};

std::string read_until(int fd, const std::string& terminator, std::size_t at_least = 0) {
  std::string received;
  char chunk[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 2000) <= 0) throw std::runtime_error("bare round trip: no answer");
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return received;
    received.append(chunk, static_cast<std::size_t>(n));
    if (received.size() >= at_least && (terminator.empty() || received.find(terminator) != std::string::npos)) {
      return received;
    }
  }
}

int connect_to(const std::string& address, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd);
    throw std::runtime_error("bare round trip: cannot connect");
  }
  return fd;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("bare round trip: write failed");
    done += static_cast<std::size_t>(n);
  }
}

std::uint16_t modbus_crc(const std::string& bytes) {
  std::uint16_t crc = 0xFFFF;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// Mean of many bare round trips, in microseconds.
double bare_microseconds(const std::function<void()>& round_trip) {
  for (int i = 0; i < 20; ++i) round_trip();
  const int count = 300;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) round_trip();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

double mean_microseconds(Clock::duration total, std::size_t count) {
  return count == 0 ? 0.0 : std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(count);
}

/// Passes until the line's doubt bound has passed since it was opened (the passes that ended
/// surely within it give in_doubt_us), then the measured passes.
void run_passes(benchmark::State& state, Rig& rig, const std::function<std::size_t()>& requests, double bare,
                std::chrono::milliseconds doubt_bound = std::chrono::milliseconds(0),
                const std::function<void()>& bare_round_trip = {}) {
  Clock::duration in_doubt{};
  std::size_t doubtful = 0;
  const auto in_doubt_until = rig.opened_from + doubt_bound;
  const auto in_step = rig.opened_by + doubt_bound;
  do {
    const auto start = Clock::now();
    rig.pass();
    if (Clock::now() < in_doubt_until) {
      in_doubt += Clock::now() - start;
      ++doubtful;
    }
  } while (Clock::now() < in_step);
  const std::size_t before = requests();
  rig.pass();
  const double round_trips = static_cast<double>(requests() - before);
  rig.locked = {};
  rig.passes = 0;
  Clock::duration bare_total{};
  std::size_t bare_count = 0;
  for (auto _ : state) {
    rig.pass();
    if (bare_round_trip) {
      state.PauseTiming();
      const auto start = Clock::now();
      for (std::size_t i = 0; i < static_cast<std::size_t>(round_trips); ++i) bare_round_trip();
      bare_total += Clock::now() - start;
      bare_count += static_cast<std::size_t>(round_trips);
      state.ResumeTiming();
    }
  }
  if (bare_count > 0) bare = mean_microseconds(bare_total, bare_count);
  state.counters["round_trips"] = round_trips;
  state.counters["bare_us"] = bare;
  state.counters["floor_us"] = round_trips * bare;
  state.counters["lock_us"] = mean_microseconds(rig.locked, rig.passes);
  if (doubtful > 0) state.counters["in_doubt_us"] = mean_microseconds(in_doubt, doubtful);
}

void BM_OrlentaPass(benchmark::State& state) {
  sim::OrlentaSimulator device;
  std::string path = device.line().claim_tty_usb();
  if (path.empty()) {
    state.SkipWithError("cannot make a /dev/ttyUSB link (needs root)");
    return;
  }
  Rig rig({path, "usb-1.2", "12345678"});
  sim::OrlentaSimulator beside;
  beside.keep_records(false);
  const int fd = ::open(beside.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios settings{};
  ::tcgetattr(fd, &settings);
  ::cfmakeraw(&settings);
  ::tcsetattr(fd, TCSANOW, &settings);
  const auto round_trip = [&] {
    write_all(fd, "TARNQUIEL00012 \r\n");
    read_until(fd, "\r\n");
  };
  const double bare = bare_microseconds(round_trip);
  run_passes(state, rig, [&] { return device.commands().size(); }, bare,
             kx::device::incubator::OrlentaDevice::doubt_timeouts * std::chrono::milliseconds(100), round_trip);
  ::close(fd);
}

void BM_H417Pass(benchmark::State& state) {
  std::unique_ptr<sim::H417Simulator> device;
  std::string address;
  for (int x = 200; x < 250 && !device; ++x) {
    address = "127.0.0." + std::to_string(x);
    try {
      device = std::make_unique<sim::H417Simulator>(address, 8080);
    } catch (const std::exception&) {
    }
  }
  if (!device) {
    state.SkipWithError("port 8080 on a loopback address not free (needs root)");
    return;
  }
  Rig rig({address, "8080"});
  const std::string body = R"({"jsonrpc":"2.0","method":"GetSwRevision","id":1})";
  const std::string request = "POST / HTTP/1.1\r\nHost: " + address + ":8080\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const auto round_trip = [&] {
    const int fd = connect_to(address, 8080);
    write_all(fd, request);
    while (!read_until(fd, "").empty()) {
    }
    ::close(fd);
  };
  const double bare = bare_microseconds(round_trip);
  run_passes(state, rig, [&] { return device->bodies().size(); }, bare, std::chrono::milliseconds(0), round_trip);
}

void BM_T24kPass(benchmark::State& state) {
  std::unique_ptr<sim::T24kSimulator> device;
  std::string address;
  for (int x = 200; x < 250 && !device; ++x) {
    address = "127.0.0." + std::to_string(x);
    try {
      device = std::make_unique<sim::T24kSimulator>(address, 1001);
    } catch (const std::exception&) {
    }
  }
  if (!device) {
    state.SkipWithError("port 1001 not free (needs root)");
    return;
  }
  device->set_float(12060, 1.0f);
  device->set_float(12070, 1.0f);
  Rig rig({address, "1001"});
  // Read two holding registers from slave 1: the same kind of request the device gets.
  std::string frame("\x01\x03\x00\x00\x00\x02", 6);
  const std::uint16_t crc = modbus_crc(frame);
  frame += static_cast<char>(crc & 0xFF);
  frame += static_cast<char>(crc >> 8);
  const int fd = connect_to(address, 1001);
  const auto round_trip = [&] {
    write_all(fd, frame);
    read_until(fd, "", 9);
  };
  const double bare = bare_microseconds(round_trip);
  run_passes(state, rig, [&] { return device->requests().size(); }, bare,
             kx::device::incubator::T24kConnection::doubt_timeouts * std::chrono::milliseconds(2000), round_trip);
  ::close(fd);
}

BENCHMARK(BM_OrlentaPass)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_H417Pass)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_T24kPass)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  kx::testsupport::MosquittoBroker broker;
  broker.use_as_root();
  kx::gateway::MqttLogger::create("incubator_poll_bench");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
