#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kx/device/centrifuge/direct_usb_protocol.hpp"
#include "kx/device/serial/line_sync.hpp"

namespace kx::device::centrifuge {

/// The line to a direct-USB centrifuge (a ttyACM port): fetches the object pool once, then
/// reads and writes single variables addressed by record index and variable offset.
class DirectUSBConnection {
 public:
  using Path = DirectUSBPath;
  using VariableParameters = DirectUSBVariableParameters;

  /// Opens the port and loads the object pool.
  /// read_deadline: of each of the three reads of a reply.
  explicit DirectUSBConnection(std::string port,
                               std::chrono::milliseconds read_deadline = std::chrono::milliseconds(300));
  ~DirectUSBConnection();
  DirectUSBConnection(const DirectUSBConnection&) = delete;
  DirectUSBConnection& operator=(const DirectUSBConnection&) = delete;

  /// T: bool, unsigned char, short, unsigned short, unsigned int.
  template <typename T>
  T get_variable(const Path& path);
  /// T: bool, short, unsigned int.
  template <typename T>
  void set_variable(const Path& path, T value);
  /// T: unsigned int.
  template <typename T>
  std::vector<T> get_vector(const Path& path);
  std::string get_string(const Path& path);
  void set_string(const Path& path, const std::string& value);

  VariableParameters get_variable_parameters(const Path& path);
  /// One request and its reply within three read deadlines. Input left from earlier exchanges is
  /// drained as late; a complete frame of another request (another command or variable) is
  /// dropped and the own reply awaited, and when none comes that frame's fault is raised. While
  /// the line is in doubt (from its opening and after a failed exchange), a read reply with more
  /// input behind it within the quiet gap is asked for once more.
  DirectUSBPayload exchange_command(std::uint8_t command,
                                    const std::function<void(DirectUSBPayload&)>& fill);
  void serial_write(const std::vector<std::uint8_t>& data);
  /// Exactly count bytes within the read deadline, or DeviceConnectionClosed.
  void serial_read(std::size_t count, std::vector<std::uint8_t>* data);
  void flush();
  void open_serial_port();
  void load_object_pool();

 private:
  DirectUSBPayload exchange_frames(std::uint8_t command, const std::function<void(DirectUSBPayload&)>& fill);
  /// Bytes no request of the exchange was waiting for were dropped: a late reply seen.
  void late_seen();
  /// Drops the input that waits before a request; whether there was any.
  bool drain_input();
  void serial_read(std::size_t count, std::vector<std::uint8_t>* data, std::chrono::steady_clock::time_point deadline);
  bool quiet_after_reply();
  DirectUSBPayload read_exchange(const VariableParameters& parameters, std::uint16_t size);

  int input_descriptor = -1;
  std::string port_name;
  std::chrono::milliseconds read_deadline;
  std::mutex mutex;
  std::unique_ptr<direct_usb::ObjectPool> object_pool;
  serial::LineSync sync;
};

}  // namespace kx::device::centrifuge
