// Input reports of the mixer's HID interface into the FIFO, and chunks through the output report
// and back.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "fuzz_check.hpp"
#include "kx/device/mixer/hid_device_stream.hpp"

KX_FUZZ_TARGET(mixer_hid_report) {
  using kx::fuzz::check;
  namespace mixer = kx::device::mixer;
  const int length = size > 64 ? 64 : static_cast<int>(size);
  std::deque<unsigned char> fifo;
  const int appended = mixer::appendInputReport(data, length, fifo);
  const std::size_t expected = length < 3 ? 0 : static_cast<std::size_t>(std::min(data[1] + 1, length - 1) - 1);
  check(fifo.size() == expected, "payload length of an input report");
  check(static_cast<std::size_t>(appended) == fifo.size(), "the count of the bytes appended");

  unsigned char report[64];
  const int reportSize = mixer::buildOutputReport(data, static_cast<int>(size), report);
  if (size > 60) {
    check(reportSize == 0, "a chunk longer than 60 bytes makes no report");
    return 0;
  }
  check(reportSize == 8 || reportSize == 16 || reportSize == 32 || reportSize == 63, "report size");
  check(report[0] == 2 || report[0] == 4 || report[0] == 6 || report[0] == 8, "report id");
  check(report[reportSize - 1] == 0 || static_cast<int>(size) + 2 < reportSize, "a report ends with a zero byte");
  // The device reads the chunk back from the report like an input report.
  std::deque<unsigned char> back;
  mixer::appendInputReport(report, reportSize, back);
  check(back.size() == size && std::equal(back.begin(), back.end(), data), "chunk round trip");
  return 0;
}
