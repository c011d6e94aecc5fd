// Reading of MQTT payloads (kx::utils::json::parse, nesting limited) against the JSON library's
// plain parse of the same text, from 4 KiB up to the broker's bound on a payload (256 MiB):
//  - "objects": one array of empty objects, the shape that a parse with a callback reads in
//    quadratic time (up to 16 MiB: the built value takes about 25 times the text's size);
//  - "records": one array of small measurement records as the services publish them.
// Linear reading shows as the same bytes per second at every size; the ratio lines compare each
// size with its plain parse.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "baseline_ratio.hpp"
#include "kx/gateway/utils/json.hpp"

namespace {

constexpr std::int64_t KIB = 1024;
constexpr std::int64_t MAX_OBJECTS_SIZE = 16 * KIB * KIB;
constexpr std::int64_t MAX_PAYLOAD_SIZE = 256 * KIB * KIB;

// An array of copies of element, at least size bytes long.
std::string array_of(const std::string& element, std::int64_t size) {
  std::string text = "[";
  text.reserve(static_cast<std::size_t>(size) + element.size() + 2);
  while (static_cast<std::int64_t>(text.size()) < size) {
    text += element;
    text += ',';
  }
  text.back() = ']';
  return text;
}

std::string objects(std::int64_t size) { return array_of("{}", size); }
std::string records(std::int64_t size) {
  return array_of(R"({"n":12345,"value":21.5,"unit":"degC","quality":"good"})", size);
}

template <typename Parse>
void read_payload(benchmark::State& state, const std::string& text, Parse parse) {
  for (auto _ : state) {
    nlohmann::json value = parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

nlohmann::json limited(const std::string& text) { return kx::utils::json::parse(text); }
nlohmann::json plain(const std::string& text) { return nlohmann::json::parse(text); }

void BM_ReadObjects(benchmark::State& state) { read_payload(state, objects(state.range(0)), limited); }
void BM_PlainParseObjects(benchmark::State& state) { read_payload(state, objects(state.range(0)), plain); }
void BM_ReadRecords(benchmark::State& state) { read_payload(state, records(state.range(0)), limited); }
void BM_PlainParseRecords(benchmark::State& state) { read_payload(state, records(state.range(0)), plain); }

BENCHMARK(BM_ReadObjects)->RangeMultiplier(16)->Range(4 * KIB, MAX_OBJECTS_SIZE)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParseObjects)->RangeMultiplier(16)->Range(4 * KIB, MAX_OBJECTS_SIZE)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecords)->RangeMultiplier(16)->Range(4 * KIB, MAX_PAYLOAD_SIZE)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParseRecords)->RangeMultiplier(16)->Range(4 * KIB, MAX_PAYLOAD_SIZE)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<kx::bench::BaselinePair> pairs;
  for (std::int64_t size = 4 * KIB; size <= MAX_PAYLOAD_SIZE; size *= 16) {
    const std::string arg = "/" + std::to_string(size);
    if (size <= MAX_OBJECTS_SIZE) {
      pairs.push_back({"BM_ReadObjects" + arg, "BM_PlainParseObjects" + arg, ""});
    }
    pairs.push_back({"BM_ReadRecords" + arg, "BM_PlainParseRecords" + arg, ""});
  }
  return kx::bench::run_with_baseline_ratios(argc, argv, std::move(pairs));
}
