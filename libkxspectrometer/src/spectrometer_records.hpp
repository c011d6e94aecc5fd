#pragma once

// Conversions of the spectrometer's XML-RPC replies; no traffic. Malformed content, an element
// of the wrong kind included, gives SpectrometerResponseException for the reply's method; the
// client library's type error never leaves them.

#include <xmlrpcpp/XmlRpcValue.h>

#include "kx/device/spectrometer/spectrometer.hpp"

namespace kx::device::spectrometer::records {

/// A dateTime value as the instant it names in local time; one second before the epoch when
/// the calendar time cannot be represented.
TimePoint time_point_of(XmlRpc::XmlRpcValue& date_time);
std::uint64_t flash_count_of(double count);
std::chrono::hours selftest_interval_of(int days);

std::string software_version_from(XmlRpc::XmlRpcValue& reply);
std::vector<std::string> fluorescence_info_from(XmlRpc::XmlRpcValue& reply);
std::pair<std::string, std::string> filter_set_from(XmlRpc::XmlRpcValue& reply);
std::vector<std::pair<std::string, ISpectrometer::SelftestResult>> selftest_results_from(XmlRpc::XmlRpcValue& reply);
std::vector<std::pair<std::string, TimePoint>> calibration_dates_from(XmlRpc::XmlRpcValue& reply);
std::map<std::string, std::vector<std::string>> hw_info_from(XmlRpc::XmlRpcValue& reply);

}  // namespace kx::device::spectrometer::records
