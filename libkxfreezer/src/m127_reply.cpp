#include "kx/device/freezer/m127_reply.hpp"

#include <utility>

namespace kx::device::freezer::M127 {

ReplyReader::ReplyReader(Judge judge_) : judge(std::move(judge_)) {}

const rtu::FrameResult& ReplyReader::add(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return result;
  if (result.status == rtu::FrameStatus::ok) {
    // Bytes behind a whole frame: it answered some other request, or another reply follows it.
    result.status = rtu::FrameStatus::bad_data;
    return result;
  }
  if (result.status != rtu::FrameStatus::incomplete) return result;
  bytes.insert(bytes.end(), data, data + size);
  result = judge(bytes.data(), bytes.size());
  if (result.status == rtu::FrameStatus::ok && bytes.size() > result.length) {
    result.status = rtu::FrameStatus::bad_data;
  }
  if (result.status != rtu::FrameStatus::incomplete) bytes.clear();
  return result;
}

}  // namespace kx::device::freezer::M127
