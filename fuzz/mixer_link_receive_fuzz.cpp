// The link's receive path on any byte stream: messages found in noise, payloads, replies. Then a
// stream built from the bytes: noise without the marker, a sync request, and data packets (new
// ones of the link's stream, repeats, others' streams) each after noise; the link answers the
// sync, delivers exactly the new payloads of its stream in order, acknowledges each packet (a
// new packet of another stream with WRONG_STREAM; a reply carries the stream ID and sequence of
// what it answers) and reports the end of the input.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "crc32_bitwise.hpp"
#include "fuzz_check.hpp"
#include "mixer_fuzz.hpp"
#include "kx/oxa/multistream.hpp"

namespace mixer_link_receive_fuzz {

namespace {

using namespace kx::oxa;
using kx::fuzz::check;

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

// Reads the given bytes and keeps what is written (objects in their wire form).
class RecordingStream : public BytesStream {
public:
  using BytesStream::BytesStream;
  std::uint32_t PutData(unsigned char* data, int length) override {
    output.insert(output.end(), data, data + length);
    return 0;
  }
  std::uint32_t PutObject(ISerializable& object) override {
    unsigned char wire[64];
    int written = 0;
    const std::uint32_t code = CArchive::SerializeToBuffer(object, wire, sizeof wire, &written);
    output.insert(output.end(), wire, wire + written);
    return code;
  }
  std::vector<unsigned char> output;
};

using Bytes = std::vector<unsigned char>;

using Input = kx::fuzz::FuzzBytes;

Bytes message(unsigned int stream, unsigned char length, unsigned char sequence, unsigned char type,
              unsigned int dataCRC) {
  return kx::fuzz::control_message(stream, length, sequence, type, dataCRC);
}

void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

void noise(Input& input, Bytes& to) {
  for (unsigned count = input.next() % 8; count > 0; --count) {
    const auto byte = static_cast<unsigned char>(input.next());
    to.push_back(byte == CMultiStreamControlMessage::MARKER ? 0x3D : byte);
  }
}

void check_built_stream(const std::uint8_t* data, std::size_t size) {
  Input input{data, size};
  Bytes wire;
  Bytes replies;
  std::vector<Bytes> delivered;
  const auto first = static_cast<unsigned char>(input.next());
  noise(input, wire);
  append(wire, message(3, 0, first, SYNC_REQUEST, 0));
  const unsigned char transmit = 0;
  append(replies, message(3, 1, first, SYNC_RESPONSE, kx::fuzz::crc32_bitwise(&transmit, 1)));
  replies.push_back(transmit);
  const std::size_t connected = replies.size();
  unsigned char sequence = first;
  Bytes last;
  unsigned int last_stream = 3;
  for (unsigned packets = input.next() % 6; packets > 0; --packets) {
    noise(input, wire);
    const unsigned kind = input.next() % 4;
    const unsigned int stream = kind == 1 ? 4 : 3;
    Bytes payload(1 + input.next() % 40);
    for (auto& byte : payload) byte = static_cast<unsigned char>(input.next());
    if (kind == 2 && !last.empty()) {
      append(wire, last);
      append(replies, message(last_stream, 0, sequence, ACK, 0));
      continue;
    }
    ++sequence;
    last_stream = stream;
    last = message(stream, static_cast<unsigned char>(payload.size()), sequence, DATA,
                   kx::fuzz::crc32_bitwise(payload.data(), payload.size()));
    append(last, payload);
    append(wire, last);
    append(replies, message(stream, 0, sequence, stream == 3 ? ACK : WRONG_STREAM, 0));
    if (stream == 3) delivered.push_back(payload);
  }

  RecordingStream lower(wire.data(), wire.size());
  CSingleMultiStream<1024> link;
  check(link.Setup(&lower, 3), "set-up");
  // Without a limit, as below: a limited wait that has run out reads nothing.
  CTimeoutMonitor monitor;
  monitor.Create();
  monitor.Start(CTimeoutMonitor::INFINITE_TIMEOUT);
  check(link.ProcessControlMessages(CSingleMultiStreamLink::CONNECT, &monitor) == 0 && link.IsConnected(),
        "connected by the sync request");
  check(Bytes(lower.output.begin(), lower.output.end()) == Bytes(replies.begin(), replies.begin() + connected),
        "the sync response with the transmit sequence");
  // Get starts each read with the link's input time-out (none after set-up); a bare GetData
  // would read with a wait never started, which has run out.
  for (const Bytes& payload : delivered) {
    Bytes got(payload.size());
    check(link.Get(got.data(), static_cast<int>(got.size())) == 0 && got == payload, "the payloads in order");
  }
  unsigned char more = 0;
  check(link.Get(&more, 1) == stream_code::READ_FAILED, "the end of the input");
  check(lower.output == replies, "a reply to every packet");
}

}  // namespace

KX_FUZZ_TARGET(mixer_link_receive) {
  kx::fuzz::mixer_framework();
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
  check_built_stream(data, size);
  return 0;
}

}  // namespace mixer_link_receive_fuzz
