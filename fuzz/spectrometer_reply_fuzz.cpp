// Spectrometer XML-RPC replies: any body goes through the bounded parse, and what it gives
// through every record conversion; the result is a record or the family's exception, and what
// the conversions promise holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "xmlrpc_reply_fuzz.hpp"
#include "kx/device/xmlrpc/timed_call.hpp"
#include "spectrometer_records.hpp"

namespace spectrometer_reply_fuzz {

namespace records = kx::device::spectrometer::records;
namespace xmlrpc = kx::device::xmlrpc;
using XmlRpc::XmlRpcValue;

namespace {

template <typename F>
void guarded(const XmlRpcValue& reply, F&& convert) {
  kx::fuzz::converted<kx::device::spectrometer::SpectrometerException>(reply, convert);
}

}  // namespace

KX_FUZZ_TARGET(spectrometer_reply) {
  const std::string body = kx::fuzz::text_of(data, size);
  XmlRpcValue reply;
  const auto outcome = xmlrpc::parse_reply(body, reply);
  // A reply whose values are not whole is refused before any conversion.
  if (outcome == xmlrpc::Outcome::failed || outcome == xmlrpc::Outcome::malformed) return 0;
  kx::fuzz::check(body.size() <= xmlrpc::MAX_REPLY_BYTES && xmlrpc::reply_within_bounds(body),
                  "a reply out of bounds was parsed");
  guarded(reply, [](XmlRpcValue& v) {
    const std::string version = records::software_version_from(v);
    kx::fuzz::check(std::count(version.begin(), version.end(), '.') == 3, "version without four numbers");
  });
  guarded(reply, [](XmlRpcValue& v) { (void)records::fluorescence_info_from(v); });
  guarded(reply, [](XmlRpcValue& v) { (void)records::filter_set_from(v); });
  guarded(reply, [](XmlRpcValue& v) {
    kx::fuzz::check(static_cast<int>(records::selftest_results_from(v).size()) <= v.size(), "more results than entries");
  });
  guarded(reply, [](XmlRpcValue& v) { (void)records::calibration_dates_from(v); });
  guarded(reply, [](XmlRpcValue& v) {
    kx::fuzz::check(static_cast<int>(records::hw_info_from(v).size()) <= v.size(), "more keys than entries");
  });
  guarded(reply, [](XmlRpcValue& v) {
    if (v.getType() == XmlRpcValue::TypeDateTime) (void)records::time_point_of(v);
    if (v.getType() == XmlRpcValue::TypeDouble) (void)records::flash_count_of(static_cast<double&>(v));
    if (v.getType() == XmlRpcValue::TypeInt)
      kx::fuzz::check(records::selftest_interval_of(static_cast<int&>(v)).count() % 24 == 0, "interval not whole days");
  });
  return 0;
}

}  // namespace spectrometer_reply_fuzz
