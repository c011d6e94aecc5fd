// Cycler XML-RPC replies: any body goes through the bounded parse, and what it gives through
// every record conversion; the result is a record or the family's exception, and what the
// conversions promise holds.
#include <cstddef>
#include <cstdint>

#include "cycler_records.hpp"
#include "fuzz_check.hpp"
#include "xmlrpc_reply_fuzz.hpp"
#include "kx/device/xmlrpc/timed_call.hpp"

namespace cycler_reply_fuzz {

namespace records = kx::device::cycler::records;
namespace xmlrpc = kx::device::xmlrpc;
using kx::device::cycler::TimePoint;
using XmlRpc::XmlRpcValue;

namespace {

template <typename F>
void guarded(const XmlRpcValue& reply, F&& convert) {
  kx::fuzz::converted<kx::device::cycler::CyclerException>(reply, convert);
}

void check_time(const TimePoint& time) { kx::fuzz::check(time >= TimePoint{}, "time point before the epoch"); }

/// What a list leaves out is named and given a cause.
const records::Refused REFUSED = [](const std::string& field, const std::string& cause) {
  kx::fuzz::check(!field.empty() && cause.find(" instead of ") != std::string::npos, "a refusal without field or cause");
};

}  // namespace

KX_FUZZ_TARGET(cycler_reply) {
  const std::string body = kx::fuzz::text_of(data, size);
  XmlRpcValue reply;
  const auto outcome = xmlrpc::parse_reply(body, reply);
  // A reply whose values are not whole is refused before any conversion.
  if (outcome == xmlrpc::Outcome::failed || outcome == xmlrpc::Outcome::malformed) return 0;
  kx::fuzz::check(body.size() <= xmlrpc::MAX_REPLY_BYTES && xmlrpc::reply_within_bounds(body),
                  "a reply out of bounds was parsed");
  kx::fuzz::check(reply.valid(), "a parsed reply without a value");
  guarded(reply, [](XmlRpcValue& v) { (void)records::cycler_list_from(v, REFUSED); });
  guarded(reply, [](XmlRpcValue& v) { (void)records::program_list_from(v, REFUSED); });
  guarded(reply, [](XmlRpcValue& v) { (void)records::int_list_from(v, "getProgramStatus", REFUSED); });
  guarded(reply, [](XmlRpcValue& v) {
    for (const auto& error : records::error_list_from(v, REFUSED)) check_time(error.get_timestamp());
  });
  guarded(reply, [](XmlRpcValue& v) {
    const auto info = records::validation_info_from(v);
    kx::fuzz::check(info.result >= 0 && info.result <= 2, "validation result out of range");
    check_time(info.date.last_date);
    if (!info.programs.enabled)
      kx::fuzz::check(info.programs.interval == 0 && info.programs.ran_programs.empty(), "disabled programs carry data");
  });
  guarded(reply, [](XmlRpcValue& v) {
    if (v.getType() == XmlRpcValue::TypeDateTime) check_time(records::time_point_of(v));
    if (v.getType() == XmlRpcValue::TypeInt) {
      const int state = records::cycler_state_of(static_cast<int&>(v));
      kx::fuzz::check(state >= 0 && state <= 5, "cycler state out of range");
      const int program = records::active_program_state_of(static_cast<int&>(v));
      kx::fuzz::check(program >= 0 && program <= 3, "program state out of range");
    }
  });
  return 0;
}

}  // namespace cycler_reply_fuzz
