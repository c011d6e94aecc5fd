#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kx/device/centrifuge/exceptions.hpp"

// Frames, payloads and the object pool of the direct-USB protocol; no I/O.
namespace kx::device::centrifuge {

/// A frame or frame body. Values go on at the end and come off the end, little-endian.
class DirectUSBPayload : public std::vector<std::uint8_t> {
 public:
  using std::vector<std::uint8_t>::vector;

  template <typename T>
  void push_value(T value, std::size_t width = sizeof(T)) {
    auto bits = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < width; ++i, bits >>= 8) push_back(static_cast<std::uint8_t>(bits));
  }
  /// The last width bytes as a little-endian number; "USB error: Wrong received frame format"
  /// when fewer are left.
  std::uint64_t pop_value(std::size_t width);
};

/// Names of one variable of the object pool; the middle records may be empty.
struct DirectUSBPath {
  std::string record_name;
  std::string subrecord_name;
  std::string subsubrecord_name;
  std::string variable_name;

  DirectUSBPath(std::string record, std::string variable)
      : record_name(std::move(record)), variable_name(std::move(variable)) {}
  DirectUSBPath(std::string record, std::string subrecord, std::string subsubrecord, std::string variable)
      : record_name(std::move(record)),
        subrecord_name(std::move(subrecord)),
        subsubrecord_name(std::move(subsubrecord)),
        variable_name(std::move(variable)) {}

  std::string getXPathExpression() const;
};

/// What the object pool says about one variable.
struct DirectUSBVariableParameters {
  std::uint16_t index = 0;
  std::uint16_t offset = 0;
  std::uint16_t length = 0;
  std::uint16_t array_size = 0;
};

namespace direct_usb {

/// Largest inflated object pool accepted.
constexpr std::size_t kMaxObjectPool = 16u << 20;
/// Deepest element nesting of an object pool accepted (a device's pool nests records a few levels).
constexpr std::size_t kMaxObjectPoolDepth = 32;

/// Checks the first two reply bytes: "Wrong frame format", "Command does not match".
void check_reply_start(const std::uint8_t* bytes, std::size_t size, std::uint8_t command);
/// Takes CR LF and, except for 0xA0, the acknowledge off the end of the bytes after the length
/// field; what is left is the reply data.
DirectUSBPayload reply_data(std::uint8_t command, DirectUSBPayload tail);
/// Whether the bytes after a reply's length field end in CR LF.
bool ends_frame(const DirectUSBPayload& tail);
/// Whether a framed reply's variable header (its first index, offset and size) is that of the
/// request; true for replies without a header (the object pool) or too short to hold one.
bool names_variable_of(const DirectUSBPayload& tail, const DirectUSBPayload& request);
/// Takes a variable header off the end and compares it with the variable; nothing may remain.
void check_frame(DirectUSBPayload rest, const DirectUSBVariableParameters& parameters, std::uint16_t size);
/// Inflates a gzip stream; "Object pool too large" beyond kMaxObjectPool, the inflater's
/// exception for data that is not gzip.
std::string inflate_object_pool(const std::vector<std::uint8_t>& compressed);

/// A parsed object pool.
class ObjectPool {
 public:
  /// Parses the XML text. ProtocolErrorException: "Object pool too large" beyond kMaxObjectPool,
  /// "Object pool nested too deeply" beyond kMaxObjectPoolDepth (checked before the document is
  /// built), "Object pool is no valid XML: " + the parser's text for text that is not well-formed.
  explicit ObjectPool(const std::string& xml);
  ~ObjectPool();
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  DirectUSBVariableParameters lookup(const DirectUSBPath& path) const;

 private:
  struct Document;
  std::unique_ptr<Document> document;
};

}  // namespace direct_usb
}  // namespace kx::device::centrifuge
