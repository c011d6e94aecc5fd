// Cost of building, validating and canonicalising model paths and of reading absolute item
// addresses and ISO-8601 texts, in ns per call.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <regex>
#include <string>

#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/structure/absolute_path.hpp"
#include "kx/information_model/structure/identity.hpp"
#include "kx/information_model/structure/name.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/utility/iso8601.hpp"

namespace {

using namespace kx::information_model;

// Once their "." and ".." segments are resolved, all three texts name the same five segments, so
// the three canonicalise cases differ only in the link that has to be removed.
const std::string PLAIN = "Units/Unit1/Functions/Temperature/PV";
const std::string WITH_SELF = "Units/./Unit1/Functions/Temperature/PV";
const std::string WITH_PARENT = "Units/Unit1/Functions/../Functions/Temperature/PV";
const std::string ADDRESS =
    "solvanta:///069ec80b-b9d3-5e66-b267-96c7e2743770/v2/items/common.Device/Units/Unit1/Functions/Temperature/PV";

void BM_NameVerify(benchmark::State& state) {
  const std::string name = "Temperature";
  for (auto _ : state) {
    // The result goes to DoNotOptimize so the check is not dropped from the loop; the name has 11
    // characters and no dots.
    benchmark::DoNotOptimize(Name::verify(name));
  }
}
BENCHMARK(BM_NameVerify);

// Reference: the same check with std::regex, as the name grammar is written.
void BM_NameVerifyStdRegex(benchmark::State& state) {
  // Static, so the regex is compiled once, outside the timed loop, and only matching is measured;
  // it accepts runs of letters, digits, '_' or '-' joined by single dots, with no leading or
  // trailing dot.
  static const std::regex pattern("[A-Za-z0-9_-]+(\\.?[A-Za-z0-9_-]+)*");
  const std::string name = "Temperature";
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::regex_match(name, pattern));
  }
}
BENCHMARK(BM_NameVerifyStdRegex);

void BM_PathFromText(benchmark::State& state) {
  for (auto _ : state) {
    Path path(PLAIN);
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_PathFromText);

void BM_PathFromNames(benchmark::State& state) {
  for (auto _ : state) {
    // Builds the same five segments as BM_PathFromText, but from Name values joined with operator/
    // instead of from one text.
    Path path = Path(Name("Units")) / Name("Unit1") / Name("Functions") / Name("Temperature") / Name("PV");
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_PathFromNames);

void BM_PathFromTextAndCanonicalize(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Each pass measures both the parse and the canonicalise step, so the plain case is the cost
    // of canonicalising a path that has nothing to remove.
    Path path = Path(text).canonicalize();
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK_CAPTURE(BM_PathFromTextAndCanonicalize, plain, PLAIN);
BENCHMARK_CAPTURE(BM_PathFromTextAndCanonicalize, self_link, WITH_SELF);
BENCHMARK_CAPTURE(BM_PathFromTextAndCanonicalize, parent_link, WITH_PARENT);

void BM_PathIterate(benchmark::State& state) {
  const Path path(PLAIN);
  for (auto _ : state) {
    std::size_t total = 0;
    // For PLAIN the segments are Units, Unit1, Functions, Temperature and PV, so total comes to
    // 5+5+9+11+2 = 32 on each pass.
    for (auto it = path.begin(); it != path.end(); ++it) {
      total += (*it).size();
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_PathIterate);

void BM_PathAbsoluteFrom(benchmark::State& state) {
  const Path base("/Units/Unit1/Functions/Temperature");
  const Path relative("../Humidity/PV");
  for (auto _ : state) {
    // Resolves a relative path that starts with ".." against an absolute base, so the parent link
    // has to be applied to the base.
    Path path = base.get_absolute_from(relative);
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_PathAbsoluteFrom);

void BM_AbsolutePathParse(benchmark::State& state) {
  for (auto _ : state) {
    AbsolutePath address(ADDRESS);
    benchmark::DoNotOptimize(address);
  }
}
BENCHMARK(BM_AbsolutePathParse);

// Reference: the address read with std::regex as its grammar is written, then built from the groups.
void BM_AbsolutePathParseStdRegex(benchmark::State& state) {
  // Group 1 is greedy, so it runs to the last "/v2/items/"; the optional '/' lets an address end
  // just after the pattern type. For ADDRESS, group 2 is "common.Device" and group 3 is
  // "Units/Unit1/Functions/Temperature/PV".
  static const std::regex pattern("solvanta:///(.+)/v2/items/([^/]+)/?(.*)", std::regex::ECMAScript);
  for (auto _ : state) {
    std::smatch match;
    std::regex_search(ADDRESS, match, pattern);
    Path relative(match[3].str());
    AbsolutePath address(Identity(match[1].str()), pattern_type::PatternType(match[2].str()), std::move(relative));
    benchmark::DoNotOptimize(address);
  }
}
BENCHMARK(BM_AbsolutePathParseStdRegex);

void BM_AbsolutePathAsString(benchmark::State& state) {
  const AbsolutePath address(ADDRESS);
  for (auto _ : state) {
    // The address is parsed once outside the loop, so only the conversion back to text is timed.
    benchmark::DoNotOptimize(address.as_string());
  }
}
BENCHMARK(BM_AbsolutePathAsString);

void BM_IdentityDerive(benchmark::State& state) {
  for (auto _ : state) {
    // Measures building an Identity from a pattern type and two strings.
    Identity identity(pattern_type::DEVICE, "SN-12345", "Centrifuge");
    benchmark::DoNotOptimize(identity);
  }
}
BENCHMARK(BM_IdentityDerive);

void BM_DurationFromIso(benchmark::State& state) {
  const std::string text = "PT1H30M15.250S";
  for (auto _ : state) {
    benchmark::DoNotOptimize(duration_from_iso8601_string(text));
  }
}
BENCHMARK(BM_DurationFromIso);

// Reference: the duration grammar matched with std::regex, the groups summed up.
void BM_DurationFromIsoStdRegex(benchmark::State& state) {
  // Requires something after 'P' and at least one of H, M or S after 'T'; for the text below,
  // groups 2 to 5 are "1", "30", "15" and "250", and group 1, the sign, stays empty.
  static const std::regex pattern(R"(^(\-)?P(?!$)(?:T(?=.*[HMS])(?:(\d+)H)?(?:(\d+)M)?(?:(\d+)(?:\.(\d+))?S)?)?$)",
                                  std::regex::ECMAScript);
  const std::string text = "PT1H30M15.250S";
  for (auto _ : state) {
    std::smatch match;
    std::regex_match(text, match, pattern);
    // 1 h, 30 min and 15 s give 3,600,000,000 + 1,800,000,000 + 15,000,000 = 5,415,000,000 µs
    // before the fraction is added; the sum is divided by 1000 before the Duration is built.
    std::int64_t microseconds = std::stoll(match[2].str()) * 3600000000LL + std::stoll(match[3].str()) * 60000000LL +
                                std::stoll(match[4].str()) * 1000000LL + detail::get_fraction(match[5].str());
    benchmark::DoNotOptimize(Duration(microseconds / 1000));
  }
}
BENCHMARK(BM_DurationFromIsoStdRegex);

void BM_DateTimeFromIso(benchmark::State& state) {
  const std::string text = "2020-09-13T14:26:40.123+02:00";
  for (auto _ : state) {
    benchmark::DoNotOptimize(date_time_from_iso8601_string(text));
  }
}
BENCHMARK(BM_DateTimeFromIso);

void BM_DateTimeToIso(benchmark::State& state) {
  // The nanosecond count has a non-zero sub-second part, so the output has to format the fraction
  // too.
  const TimePoint time_point(std::chrono::nanoseconds(1600000000123456789));
  for (auto _ : state) {
    benchmark::DoNotOptimize(to_iso8601_string(time_point));
  }
}
BENCHMARK(BM_DateTimeToIso);

}  // namespace

BENCHMARK_MAIN();
