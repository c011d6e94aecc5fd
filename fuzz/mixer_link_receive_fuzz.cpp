// The link's receive path on any byte stream: messages found in noise, payloads, replies.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "fuzz_check.hpp"
#include "kx/device/mixer/framework_helper.hpp"
#include "kx/oxa/multistream.hpp"

namespace mixer_link_receive_fuzz {

namespace {

using namespace kx::oxa;

// Reads the fuzz bytes, then fails with 6; writes are dropped.
class BytesStream : public ICommunicationStream {
public:
  BytesStream(const uint8_t* data, size_t size) : input(data, data + size) {}
  std::uint32_t Sync() override { return 0; }
  int GetCount() override { return static_cast<int>(input.size()); }
  std::uint32_t GetData(unsigned char* data, int length) override {
    if (input.size() < static_cast<std::size_t>(length)) {
      return stream_code::READ_FAILED;
    }
    for (int i = 0; i < length; ++i) {
      data[i] = input.front();
      input.pop_front();
    }
    return 0;
  }
  std::uint32_t GetObject(ISerializable&) override { return stream_code::NOT_SERIALIZABLE; }
  unsigned int GetStreamID() override { return 0; }
  void SetInputTimeout(unsigned int) override {}
  unsigned int GetInputTimeout() override { return 0; }
  void SetOutputTimeout(unsigned int) override {}
  unsigned int GetOutputTimeout() override { return 0; }
  std::uint32_t Flush() override { return 0; }
  std::uint32_t PutData(unsigned char*, int) override { return 0; }
  std::uint32_t PutObject(ISerializable&) override { return 0; }

  std::deque<unsigned char> input;
};

kx::device::mixer::FrameworkHelper& framework() {
  static kx::device::mixer::FrameworkHelper helper;
  static const bool started = (helper.Startup(), true);
  (void)started;
  return helper;
}

}  // namespace

KX_FUZZ_TARGET(mixer_link_receive) {
  using kx::fuzz::check;
  framework();
  if (size < 1) {
    return 0;
  }
  BytesStream lower(data + 1, size - 1);
  CSingleMultiStream<1024> link;
  check(link.Setup(&lower, 3), "set-up");
  // Without a limit: a limited wait that has run out reads nothing; the stream ends with 6.
  CTimeoutMonitor monitor;
  monitor.Create();
  monitor.Start(CTimeoutMonitor::INFINITE_TIMEOUT);
  // Each loop call consumes input or ends with a code.
  for (int call = 0; call < 1000 && !lower.input.empty(); ++call) {
    link.ProcessControlMessages(data[0] % 3, &monitor);
    unsigned char payload[255];
    link.Get(payload, 1 + data[0] % 255);
    link.Sync();
  }
  return 0;
}

}  // namespace mixer_link_receive_fuzz
