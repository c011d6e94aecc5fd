#pragma once

#include <cstdint>
#include <map>

namespace kx::device::centrifuge {

/// Reply lengths of one legacy model family.
class ICentrifugeProtoDef {
 public:
  /// Total reply length for the command (echo and checksum included), 0 for a reply whose
  /// byte 1 gives the bytes that follow, -1 for a command not in the table.
  virtual std::int32_t getLengthOfTelegram(std::uint8_t command) const = 0;
  virtual ~ICentrifugeProtoDef() = default;
};

class ACentrifugeProtoDef : public ICentrifugeProtoDef {
 public:
  std::int32_t getLengthOfTelegram(std::uint8_t command) const override;

 protected:
  std::map<std::uint8_t, std::uint8_t> lengths;
};

class C9547 : public ACentrifugeProtoDef {
 public:
  C9547();
};
class C9272 : public ACentrifugeProtoDef {
 public:
  C9272();
};
class C9267 : public ACentrifugeProtoDef {
 public:
  C9267();
};
class C9587 : public ACentrifugeProtoDef {
 public:
  C9587();
};

}  // namespace kx::device::centrifuge
