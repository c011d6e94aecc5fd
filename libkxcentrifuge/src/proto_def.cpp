/*
 * Holds, for each centrifuge model, the reply length of each legacy command. Each model's
 * constructor fills its map from the shared base table, then overwrites the entries where that
 * model differs. getLengthOfTelegram answers -1 for a command the model lacks.
 */
#include "kx/device/centrifuge/proto_def.hpp"

#include <initializer_list>
#include <utility>

namespace kx::device::centrifuge {
namespace {

using Entry = std::pair<std::uint8_t, std::uint8_t>;

// The table common to the 34-byte-identity models.
const std::initializer_list<Entry> kBase = {
    {0x11, 3},  {0x13, 3},  {0x15, 3},  {0x16, 3},  {0x37, 14}, {0x38, 3},  {0x39, 4},
    {0x40, 42}, {0x41, 34}, {0x42, 3},  {0x43, 47}, {0x45, 31}, {0x47, 14}, {0x49, 25},
    {0x4B, 19}, {0x4D, 13}, {0x4F, 8},  {0x51, 82}, {0x53, 82}, {0x55, 6},  {0x57, 7},
    {0x80, 29}, {0x81, 13}, {0x82, 11}, {0x83, 0},  {0x84, 27}, {0x90, 3},  {0x91, 3},
    {0x92, 3},  {0x94, 3},  {0xF0, 3},  {0xF1, 3},  {0xF2, 4},  {0xF3, 4},  {0xF5, 3},
    {0xF6, 3}};

// map::insert keeps a key already present, so the model's changes are written with operator[]
// after it. C9267 thus answers 11 for 0x41 instead of 34.
void fill(std::map<std::uint8_t, std::uint8_t>& lengths, std::initializer_list<Entry> changes) {
  lengths.insert(kBase.begin(), kBase.end());
  for (const auto& [command, length] : changes) lengths[command] = length;
}

}  // namespace

std::int32_t ACentrifugeProtoDef::getLengthOfTelegram(std::uint8_t command) const {
  const auto found = lengths.find(command);
  return found == lengths.end() ? -1 : found->second;
}

C9547::C9547() { fill(lengths, {}); }
C9272::C9272() { fill(lengths, {}); }
C9587::C9587() { fill(lengths, {{0x47, 18}}); }
C9267::C9267() {
  fill(lengths, {{0x41, 11}, {0x45, 27}, {0x49, 19}, {0x4B, 12}, {0x57, 5}, {0x80, 27},
                 {0x81, 11}, {0x82, 7}, {0x84, 23}});
}

}  // namespace kx::device::centrifuge
