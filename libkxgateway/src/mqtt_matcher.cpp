/*
 * Matches MQTT topics against one filter, precomputed in the constructor by splitting the filter
 * at its first and last wildcard into a literal prefix, a middle part and a literal suffix.
 * Filters without wildcards compare exactly, a lone wildcard middle needs only a slash test, and
 * longer middles run a bit-parallel automaton over per-byte acceptance masks. Each wildcard here
 * consumes at least one character.
 */
#include "kx/gateway/mqtt_matcher.hpp"

namespace kx::gateway {

namespace {

constexpr char ONE_LEVEL_WILDCARD = '+';
constexpr char ANY_WILDCARD = '#';
constexpr std::size_t BYTE_VALUES = 256;

bool is_wildcard(char c) { return c == ONE_LEVEL_WILDCARD || c == ANY_WILDCARD; }

}  // namespace

MqttMatcher::MqttMatcher(std::string_view filter) {
  const auto first = filter.find_first_of("+#");
  if (first == std::string_view::npos) {
    kind = Kind::LITERAL;
    prefix = std::string(filter);
    return;
  }
  const auto last = filter.find_last_of("+#");
  prefix = std::string(filter.substr(0, first));
  suffix = std::string(filter.substr(last + 1));
  const std::string_view middle = filter.substr(first, last + 1 - first);
  positions = middle.size();
  // For "a/+/b" the middle is "+", so "a/x/b" matches while "a/x/y/b" fails the slash test.
  if (middle.size() == 1) {
    kind = middle[0] == ONE_LEVEL_WILDCARD ? Kind::ONE_LEVEL : Kind::ANY;
    return;
  }
  kind = Kind::GENERAL;
  // One 64-bit word per 64 middle positions; accepts holds, for each byte value, which positions
  // may consume that byte.
  words = (positions + 63) / 64;
  accepts.assign(BYTE_VALUES * words, 0);
  repeats.assign(words, 0);
  for (std::size_t position = 0; position < positions; ++position) {
    const char c = middle[position];
    const std::size_t word = position / 64;
    const std::uint64_t bit = std::uint64_t{1} << (position % 64);
    if (is_wildcard(c)) {
      repeats[word] |= bit;
      for (std::size_t byte = 0; byte < BYTE_VALUES; ++byte) {
        // '+' accepts every byte but '/', '#' every byte; both also set their repeat bit so they
        // can consume several bytes.
        if (c == ANY_WILDCARD || byte != static_cast<unsigned char>('/')) {
          accepts[byte * words + word] |= bit;
        }
      }
    } else {
      accepts[static_cast<unsigned char>(c) * words + word] |= bit;
    }
  }
}

bool MqttMatcher::match(std::string_view topic) const {
  if (kind == Kind::LITERAL) {
    return topic == prefix;
  }
  // Requiring at least one topic character per middle position also keeps prefix and suffix from
  // overlapping.
  if (topic.size() < prefix.size() + suffix.size() + positions ||
      topic.compare(0, prefix.size(), prefix) != 0 ||
      topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string_view middle =
      topic.substr(prefix.size(), topic.size() - prefix.size() - suffix.size());
  switch (kind) {
    case Kind::ONE_LEVEL:
      return middle.find('/') == std::string_view::npos;
    case Kind::ANY:
      return true;
    default:
      return match_middle(middle);
  }
}

// Bit-parallel simulation of the filter's automaton, anchored at both ends: bit i of the state is
// set while the characters read so far can end at position i of the middle part.
bool MqttMatcher::match_middle(std::string_view middle) const {
  if (words == 1) {
    const std::uint64_t repeat = repeats[0];
    std::uint64_t state = 0;
    std::uint64_t carry = 1;
    for (const char c : middle) {
      // Filter "a/+/+/c" leaves middle "+/+"; for topic "a/xy/z/c" the states after x, y, /, z are
      // 001, 001, 010, 100, and the final bit 2 is set, so it matches.
      state = (((state << 1) | carry) | (state & repeat)) & accepts[static_cast<unsigned char>(c)];
      if (state == 0) {
        return false;
      }
      carry = 0;
    }
    return (state >> (positions - 1)) & 1U;
  }
  std::vector<std::uint64_t> state(words, 0);
  bool first = true;
  for (const char c : middle) {
    const std::uint64_t* accepted = &accepts[static_cast<unsigned char>(c) * words];
    std::uint64_t carry = first ? 1 : 0;
    std::uint64_t alive = 0;
    for (std::size_t word = 0; word < words; ++word) {
      const std::uint64_t current = state[word];
      const std::uint64_t advanced = (current << 1) | carry;
      // Bit 63 of each word carries into bit 0 of the next, as a single shift would in a wider
      // integer.
      carry = current >> 63;
      state[word] = (advanced | (current & repeats[word])) & accepted[word];
      alive |= state[word];
    }
    if (alive == 0) {
      return false;
    }
    first = false;
  }
  const std::size_t last = positions - 1;
  return (state[last / 64] >> (last % 64)) & 1U;
}

}  // namespace kx::gateway
