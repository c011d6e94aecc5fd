// Mixer framework archives, each against a bare baseline in the same run:
//  - CIEEE8023CRC32::AppendBlock over 1 MiB against zlib's crc32 on the same buffer (bytes per
//    second; one table look-up per byte against zlib's wider tables);
//  - SerializeToBuffer plus DeserializeFromBuffer of the 20-byte command block against a memcpy of
//    20 bytes each way (ns per round trip).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kx/oxa/archive.hpp"
#include "kx/oxa/crc32.hpp"

namespace {

constexpr std::size_t MIB = 1024 * 1024;

const std::vector<unsigned char>& Data() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> bytes(MIB);
    std::uint32_t state = 0x12345678;
    for (auto& byte : bytes) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
  }();
  return data;
}

void BM_Crc32AppendBlock1MiB(benchmark::State& state) {
  const auto& data = Data();
  kx::oxa::CIEEE8023CRC32 crc;
  for (auto _ : state) {
    crc.ResetCRC();
    crc.AppendBlock(data.data(), static_cast<unsigned int>(data.size()));
    benchmark::DoNotOptimize(crc.GetCRC());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc32AppendBlock1MiB);

// Baseline: zlib on the same buffer.
void BM_ZlibCrc32_1MiB(benchmark::State& state) {
  const auto& data = Data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32(0L, data.data(), static_cast<uInt>(data.size())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ZlibCrc32_1MiB);

// The 20-byte command block: its wire form is its bytes as one raw block.
struct CommandBlock : kx::oxa::ISerializable {
  unsigned char bytes[20] = {};
  std::uint32_t Serialize(kx::oxa::CArchive& archive) override { return archive.ProcessData(bytes, 20); }
};

void BM_CommandBlockSerialiseDeserialise(benchmark::State& state) {
  CommandBlock request;
  CommandBlock reply;
  for (int i = 0; i < 20; ++i) {
    request.bytes[i] = static_cast<unsigned char>(i);
  }
  unsigned char wire[64];
  for (auto _ : state) {
    int written = 0;
    benchmark::DoNotOptimize(kx::oxa::CArchive::SerializeToBuffer(request, wire, sizeof wire, &written));
    benchmark::DoNotOptimize(kx::oxa::CArchive::DeserializeFromBuffer(reply, wire, written));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CommandBlockSerialiseDeserialise);

// Baseline: the same 20 bytes copied out and back.
void BM_Memcpy20BothWays(benchmark::State& state) {
  unsigned char request[20];
  unsigned char reply[20];
  for (int i = 0; i < 20; ++i) {
    request[i] = static_cast<unsigned char>(i);
  }
  unsigned char wire[64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(request);
    std::memcpy(wire, request, 20);
    benchmark::ClobberMemory();
    std::memcpy(reply, wire, 20);
    benchmark::DoNotOptimize(reply);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy20BothWays);

}  // namespace

BENCHMARK_MAIN();
