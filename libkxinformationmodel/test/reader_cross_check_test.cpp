// The hand-written readers of absolute addresses and ISO-8601 texts against the regular
// expressions that define their language, on generated near-valid and random texts.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/structure/absolute_path.hpp"
#include "kx/information_model/structure/identity.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/utility/iso8601.hpp"

namespace kx::information_model {
namespace {

// Texts longer than this are refused before the pattern is tried, so a text of exactly 4097
// characters still reaches the pattern.
constexpr std::size_t MAX_ADDRESS_LENGTH = 4097;

// Turns a reader call into one comparable string: the result behind "ok ", or the message behind
// "error ". Two readers therefore agree only if they return the same text or fail with the same
// message.
template <typename F>
std::string outcome(F&& f) {
  try {
    return "ok " + f();
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

std::string reference_address(const std::string& text) {
  static const std::regex pattern("solvanta:///(.+)/v2/items/([^/]+)/?(.*)", std::regex::ECMAScript);
  return outcome([&] {
    std::smatch match;
    if (text.empty() || text.size() > MAX_ADDRESS_LENGTH || !std::regex_search(text, match, pattern)) {
      throw InvalidPathException(text);
    }
    // Building from the groups lets the model's own constructors refuse bad identities, pattern
    // types and relative paths.
    Path relative(match[3].str());
    const std::string printed =
        AbsolutePath(Identity(match[1].str()), pattern_type::PatternType(match[2].str()), std::move(relative))
            .as_string();
    // What is printed must read back as the same identity and pattern type.
    std::smatch again;
    if (!std::regex_search(printed, again, pattern) || again[1].str() != match[1].str() ||
        again[2].str() != match[2].str()) {
      throw InvalidPathException(text);
    }
    return printed;
  });
}

std::string actual_address(const std::string& text) {
  return outcome([&] { return AbsolutePath(text).as_string(); });
}

std::string reference_duration(const std::string& text) {
  // The pattern takes an optional minus, then "P", then a "T" part with at least one of hours,
  // minutes and seconds in that order; the seconds may carry a fraction. The lookaheads refuse a
  // bare "P" or "PT", and days, weeks or years never match.
  static const std::regex pattern(R"(^(\-)?P(?!$)(?:T(?=.*[HMS])(?:(\d+)H)?(?:(\d+)M)?(?:(\d+)(?:\.(\d+))?S)?)?$)",
                                  std::regex::ECMAScript);
  return outcome([&]() -> std::string {
    std::smatch match;
    if (!std::regex_match(text, match, pattern)) {
      throw std::invalid_argument("Unknown ISO8601 duration.");
    }
    // The value from the same groups as the reader sees them.
    std::string rebuilt = match[1].matched ? "-PT" : "PT";
    if (match[2].matched) rebuilt += match[2].str() + "H";
    if (match[3].matched) rebuilt += match[3].str() + "M";
    if (match[4].matched) rebuilt += match[4].str() + (match[5].matched ? "." + match[5].str() : "") + "S";
    // Groups that miss part of the text come back as "ok groups do not cover the text". No count
    // from the reader equals that, so the test stops on that text.
    if (rebuilt != text) {
      return "groups do not cover the text";
    }
    // The pattern decides only acceptance; the count, or any failure on a matched text, comes from
    // the reader itself. Refused texts therefore carry the check: on them the reader must fail
    // with the same message.
    return std::to_string(duration_from_iso8601_string(text).count());
  });
}

// Only the language: a text the reader accepts must match, one it refuses must not.
std::string reference_suffix(const std::string& suffix) {
  // A zone is required and a fraction is optional: ".5Z", "+01" and "-01:30" match, while "+0130",
  // "z" and ".5" do not.
  static const std::regex pattern(R"((?:\.(\d+))?(?:(?:([\+-])(\d\d)(?::(\d\d))?)|Z))", std::regex::ECMAScript);
  return std::regex_match(suffix, pattern) ? "accepted" : "refused";
}

std::string actual_suffix(const std::string& suffix) {
  try {
    date_time_from_iso8601_string("2020-01-02T03:04:05" + suffix);
    return "accepted";
  } catch (const std::invalid_argument& e) {
    // Other invalid_argument messages are returned as they are, which fails the comparison and
    // shows the message.
    return std::string(e.what()) == "Wrong decimal fraction or time zone." ? "refused" : e.what();
  }
}

// Texts built from pieces of the grammar and a few strangers, plus random bytes.
class Generator {
 public:
  // A fixed seed repeats the same texts with one standard library, so a failing text can be
  // reproduced. The piece list must not be empty, and a piece listed twice is drawn twice as
  // often.
  Generator(std::vector<std::string> pieces, std::uint32_t seed) : pieces_(std::move(pieces)), random_(seed) {}

  std::string next(std::size_t max_pieces) {
    std::string text;
    // Makes from 0 to max_pieces steps, both ends included. Each step adds, with chance 1 in 10,
    // one byte of any of the 256 values, and otherwise a uniformly chosen piece.
    const std::size_t count = std::uniform_int_distribution<std::size_t>(0, max_pieces)(random_);
    for (std::size_t i = 0; i < count; ++i) {
      if (std::uniform_int_distribution<int>(0, 9)(random_) == 0) {
        text += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random_));
      } else {
        text += pieces_[std::uniform_int_distribution<std::size_t>(0, pieces_.size() - 1)(random_)];
      }
    }
    return text;
  }

 private:
  std::vector<std::string> pieces_;
  std::mt19937 random_;
};

TEST(ReaderCrossCheckTest, AbsoluteAddressAgreesWithTheRegex) {
  Generator generator({"solvanta:///", "solvanta:///", "/v2/items/", "/v2/items/", "common.Device", "x", "id",
                       "069ec80b-b9d3-5e66-b267-96c7e2743770", "/", "/", "\n", "\r", ".", "..", "a", "Unit1", " ",
                       "v2", "items", "solvanta:", "\xc3\xa4", "-", "_"},
                      20261215);
  std::size_t accepted = 0;
  for (int i = 0; i < 60000; ++i) {
    const std::string text = generator.next(10);
    const std::string expected = reference_address(text);
    ASSERT_EQ(actual_address(text), expected) << ::testing::PrintToString(text);
    accepted += expected.rfind("ok ", 0) == 0 ? 1 : 0;
  }
  EXPECT_GT(accepted, 1000u);  // the generator reaches the accepted language
  // These texts are 4094 and 4095 characters long and differ only in the identity's length; the
  // third has exactly 4097 characters and no scheme.
  for (const std::string& text :
       {std::string("solvanta:///") + std::string(4070, 'i') + "/v2/items/T/",
        std::string("solvanta:///") + std::string(4071, 'i') + "/v2/items/T/", std::string(4097, 'x')}) {
    ASSERT_EQ(actual_address(text), reference_address(text));
  }
}

TEST(ReaderCrossCheckTest, DurationAgreesWithTheRegex) {
  Generator generator({"-", "P", "T", "PT", "-PT", "1", "12", "0", "99999999999999999999", "H", "M", "S", ".", ".5",
                       "1H", "30M", "5S", "1.25S", "2562047788015216H", "99999999999M",
                       "D", "Y", "W", "\n", " ", "+"},
                      4711);
  std::size_t accepted = 0;
  const char* prefixes[] = {"", "PT", "-PT", "PT"};
  for (int i = 0; i < 100000; ++i) {
    // Cycling by i % 4 puts "PT" before half the texts and "-PT" before a quarter of them.
    const std::string text = prefixes[i % 4] + generator.next(6);
    const std::string expected = reference_duration(text);
    ASSERT_EQ(outcome([&] { return std::to_string(duration_from_iso8601_string(text).count()); }), expected)
        << ::testing::PrintToString(text);
    accepted += expected.rfind("ok ", 0) == 0 ? 1 : 0;
  }
  EXPECT_GT(accepted, 1000u);
}

TEST(ReaderCrossCheckTest, DateTimeSuffixAgreesWithTheRegex) {
  Generator generator({".", "0", "12", "5", "Z", "+", "-", ":", "00", "01", "99", "z", " ", "\n", "T"}, 99);
  std::size_t accepted = 0;
  for (int i = 0; i < 60000; ++i) {
    const std::string suffix = generator.next(6);
    // Blanks end the suffix before any reading: leave them to the date-time tests.
    if (suffix.find_first_of(" \t\n\v\f\r") != std::string::npos || suffix.empty()) {
      continue;
    }
    const std::string expected = reference_suffix(suffix);
    const std::string actual = actual_suffix(suffix);
    // An accepted suffix may still lead out of the range; none here does.
    ASSERT_EQ(actual, expected) << ::testing::PrintToString(suffix);
    accepted += expected == "accepted" ? 1 : 0;
  }
  EXPECT_GT(accepted, 500u);
}

}  // namespace
}  // namespace kx::information_model
