#pragma once

// Shared by the fuzz targets of the mixer link: the framework, started once per process and kept,
// and control messages in their wire form.

#include <vector>

#include "fuzz_check.hpp"
#include "kx/device/mixer/framework_helper.hpp"
#include "kx/oxa/multistream.hpp"

namespace kx::fuzz {

inline kx::device::mixer::FrameworkHelper& mixer_framework() {
  static kx::device::mixer::FrameworkHelper helper;
  static const bool started = (helper.Startup(), true);
  (void)started;
  return helper;
}

/// The 16 wire bytes of a control message with its header CRC.
inline std::vector<unsigned char> control_message(unsigned int stream, unsigned char length, unsigned char sequence,
                                                  unsigned char type, unsigned int data_crc) {
  kx::oxa::CIEEE8023CRC32 crc;
  kx::oxa::CMultiStreamControlMessage control;
  control.Create(&crc);
  control.m_StreamID = stream;
  control.m_Length = length;
  control.m_Sequence = sequence;
  control.m_Type = type;
  control.m_DataCRC = data_crc;
  std::vector<unsigned char> wire(kx::oxa::CMultiStreamControlMessage::WIRE_SIZE);
  int written = 0;
  check(kx::oxa::CArchive::SerializeToBuffer(control, wire.data(), static_cast<int>(wire.size()), &written) == 0,
        "a control message");
  return wire;
}

}  // namespace kx::fuzz
