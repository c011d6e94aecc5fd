/*
 * Checks the RTU request decoder and the response builders against each other. Requests built by
 * the helpers decode back to their function, address, count and values. The slave's answers pass
 * the master-side decoders. A table of short, corrupted or inconsistent frames maps each one to
 * the status the decoder must report.
 */
#include <gtest/gtest.h>

#include "kx/device/serial/modbus_rtu.hpp"
#include "kx/testsupport/sim_program.hpp"

namespace kx::device::rtu {
namespace {

using kx::testsupport::hex;

// Appends the frame's CRC low byte first, then high byte. Table frames built with it fail on their
// content (bad_data) rather than on the checksum.
std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> frame) {
  const std::uint16_t crc = crc16(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

TEST(ModbusRtuSlave, RequestsAreJudgedAndAnswered) {
  Request request;
  const auto read = read_request(1, 0x0004, 1);
  ASSERT_EQ(decode_request(read.data(), read.size(), request).status, FrameStatus::ok);
  EXPECT_EQ(request.function, read_function);
  EXPECT_EQ(request.address, 0x0004);
  EXPECT_EQ(request.count, 1);
  const std::uint16_t values[2] = {0x0304, 0xABCD};
  const auto write = write_request(1, 0x4002, values, 2);
  const auto judged = decode_request(write.data(), write.size(), request);
  ASSERT_EQ(judged.status, FrameStatus::ok);
  // The decoder reports consuming exactly the whole frame, no more and no less.
  EXPECT_EQ(judged.length, write.size());
  EXPECT_EQ(request.values, (std::vector<std::uint16_t>{0x0304, 0xABCD}));

  // The slave's answers are what the master's decoders accept.
  const auto answer = read_response(1, values, 2);
  std::uint16_t got[2] = {};
  EXPECT_EQ(decode_read_response(answer.data(), answer.size(), 1, 2, got).status, FrameStatus::ok);
  EXPECT_EQ(got[1], 0xABCD);
  const auto echo = write_response(1, 0x4002, 2);
  EXPECT_EQ(decode_write_response(echo.data(), echo.size(), 1, 0x4002, 2).status, FrameStatus::ok);
  // The function byte comes back with its top bit set (03 to 83), then code 2 and the CRC.
  const auto refusal = exception_response(1, read_function, 2);
  EXPECT_EQ(hex(refusal), "01 83 02 c0 f1");
  EXPECT_EQ(decode_read_response(refusal.data(), refusal.size(), 1, 2, got).status, FrameStatus::exception);

  const struct {
    std::vector<std::uint8_t> frame;
    FrameStatus status;
  } cases[] = {
      {{1, 3, 0, 4}, FrameStatus::incomplete},
      {{1, 16, 0, 0, 0, 1}, FrameStatus::incomplete},
      {{1, 3, 0, 4, 0, 1, 0, 0}, FrameStatus::bad_crc},
      {with_crc({1, 3, 0, 4, 0, 0}), FrameStatus::bad_data},
      {with_crc({1, 3, 0, 4, 0, 126}), FrameStatus::bad_data},
      {with_crc({1, 16, 0, 4, 0, 2, 2, 0, 1}), FrameStatus::bad_data},
      {with_crc({1, 6, 0, 4, 0, 1}), FrameStatus::bad_data},
  };
  // Streaming the hex of the frame names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(decode_request(c.frame.data(), c.frame.size(), request).status, c.status) << hex(c.frame);
}

}  // namespace
}  // namespace kx::device::rtu
