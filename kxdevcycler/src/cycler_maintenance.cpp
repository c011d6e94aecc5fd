// The device of each cycler in the running pass: name, validation and self-test tasks, operation
// cycles, readiness and clock offset.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <typeinfo>
#include <vector>

#include "calendar_duration.hpp"
#include "cycler_mapping.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/component/maintenance_and_qualification.hpp"
#include "kx/information_model/pattern/component/recurring_task.hpp"
#include "kx/information_model/pattern/component/service_information.hpp"
#include "kx/information_model/pattern/component/time.hpp"

namespace kx::gateway {

namespace im = information_model;
namespace symbol_list = im::symbol_list;
using device::cycler::DateValidationInfo;
using device::cycler::ProgramsValidationInfo;
using im::pattern::component::Device;
using im::pattern::component::RecurringTask;
using symbol_list::QUALITY;

namespace {

// Maps the device's task result codes; any other code makes TASK_RESULTS.at throw
// std::out_of_range in update_calendar_task and update_cycles_task.
const std::map<int, symbol_list::RECURRING_TASK_RESULT> TASK_RESULTS{
    {0, symbol_list::RECURRING_TASK_RESULT::NoResult},
    {1, symbol_list::RECURRING_TASK_RESULT::Failed},
    {2, symbol_list::RECURRING_TASK_RESULT::Passed},
};

// A fixed 30-day month of 2,592,000 s, used by calendar_readiness as the length of one interval
// month regardless of the calendar.
constexpr std::int64_t SECONDS_PER_READINESS_MONTH = 30 * 86400;

// The Validation and Selftest tasks are always looked up with the VENDOR designation, so
// mark_tasks and the two task updates address the same task object for each name.
RecurringTask vendor_task(Device& cycler_device, const std::string& task) {
  return cycler_device.get_recurring_task(im::Name(task), Device::VENDOR);
}

}  // namespace

// Returns an empty string when there are no runs. That empty name then finds nothing in the count
// maps of update_cycles_task and update_total_operation_cycles.
std::string most_run_program(const ProgramsValidationInfo& programs) {
  std::string most;
  // Starting at the lowest long long lets the first entry win unless its count is that minimum
  // itself; the strict comparison keeps the earliest name in iteration order among equal counts.
  long long largest = std::numeric_limits<long long>::min();
  for (const auto& [name, count] : programs.ran_programs) {
    // The smallest interval - count, i.e. the largest count; the first name among equals.
    if (count > largest) {
      largest = count;
      most = name;
    }
  }
  return most;
}

// Example: interval 1000 and a largest count of 250 give used = 25, so 75 is appended. A count at
// or beyond the interval appends 0, and a count of 0 appends 100.
void cycles_readiness(const ProgramsValidationInfo& programs, std::vector<double>& values) {
  if (programs.ran_programs.empty()) {
    return;
  }
  unsigned int largest = 0;
  for (const auto& entry : programs.ran_programs) {
    largest = std::max(largest, static_cast<unsigned int>(entry.second));
  }
  // fabs turns a negative ratio (a negative interval or count) into its positive size before the
  // thresholds below.
  const double used = std::fabs(static_cast<double>(largest) / static_cast<double>(programs.interval) * 100.0);
  values.push_back(used > 100.0 ? 0.0 : used > 0.0 ? 100.0 - used : 100.0);
}

// smallest is the minimum of the percentages gathered in update_tasks. Only an exact 0 is Bad, so
// 0.5 is Marginal, 9.9 is Marginal, and 10 is Good.
symbol_list::OPERATIONAL_READINESS operational_readiness(double smallest) {
  if (smallest == 0.0) {
    return symbol_list::OPERATIONAL_READINESS::Bad;
  }
  return smallest < 10.0 ? symbol_list::OPERATIONAL_READINESS::Marginal : symbol_list::OPERATIONAL_READINESS::Good;
}

// Each step pairs a writing callback with a callback that gets a quality to mark what the step
// would have written when its read fails. The variables are therefore fetched before the steps, so
// both callbacks reach the same objects.
void CyclerMapping::update_device(im::pattern::System& system, const std::string& cycler) {
  Device cycler_device = system.get_devices().get_or_create().get_device(im::Name(cycler));
  ReadingPart part = reading_part();
  im::pattern::Var<std::string> name = cycler_device.get_name().get_or_create();
  part.step(
      cycler + " name", [&] { writer.write(cycler + " name", name, Reading(device.get_nickname(cycler))); },
      [&](QUALITY quality) { name.set_quality(quality); });
  part.step(
      cycler + " recurring tasks", [&] { update_tasks(cycler_device, cycler); },
      [&](QUALITY quality) { mark_tasks(cycler_device, quality); });
  im::pattern::Var<im::Duration> offset = cycler_device.get_time().get_current_offset_utc();
  part.step(
      cycler + " clock offset",
      [&] {
        // The offset comes from the cycler's own date and is always written with uncertain
        // quality.
        const DateTimeConverter converter(device.get_date());
        writer.write(cycler + " clock offset", offset, Reading(im::Duration(converter.get_utc_offset())),
                     QUALITY::uncertain);
      },
      [&](QUALITY quality) { offset.set_quality(quality); });
}

// The calendar part of each task is written first, then the cycles part, the total cycles and the
// qualification. Readiness is computed last from the same two records. Both task updates write the
// task's enabled flag and last result, so the cycles update's values are the ones that stand.
void CyclerMapping::update_tasks(Device& cycler_device, const std::string& cycler) {
  const std::string quantity = cycler + " recurring tasks";
  const device::cycler::ValidationInfo validation = device.get_validation_info(cycler);
  const device::cycler::ValidationInfo selftest = device.get_selftest_info(cycler);
  // A task counts as enabled when either its date part or its programs part is enabled. The same
  // combined flag goes into the task's enabled value in both updates.
  const bool validation_on = validation.date.enabled || validation.programs.enabled;
  const bool selftest_on = selftest.date.enabled || selftest.programs.enabled;
  update_calendar_task(validation.date, validation_on, validation.result, "Validation", cycler_device, cycler);
  update_calendar_task(selftest.date, selftest_on, selftest.result, "Selftest", cycler_device, cycler);
  update_cycles_task(validation.programs, validation_on, validation.result, "Validation", cycler_device, cycler);
  update_cycles_task(selftest.programs, selftest_on, selftest.result, "Selftest", cycler_device, cycler);
  update_total_operation_cycles(validation.programs, selftest.programs, cycler_device, cycler);
  // The qualification is set directly rather than through the writer, and is always Disabled.
  cycler_device.get_maintenance_and_qualification().set_qualified_status(symbol_list::QUALIFICATION_STATUS::Disabled);

  // values gets up to four percentages, and the smallest decides readiness. For example, calendar
  // 40 and cycles 5 give Marginal. With none, the previous readiness is kept and marked
  // badNotConnected.
  std::vector<double> values;
  calendar_readiness(validation.date, values, "Validation", cycler);
  calendar_readiness(selftest.date, values, "Selftest", cycler);
  cycles_readiness(validation.programs, values);
  cycles_readiness(selftest.programs, values);
  if (values.empty()) {
    writer.keep(quantity, QUALITY::badNotConnected, cycler_device.get_operational_readiness());
  } else {
    const symbol_list::OPERATIONAL_READINESS readiness =
        operational_readiness(*std::min_element(values.begin(), values.end()));
    writer.write(quantity, cycler_device.get_operational_readiness(), Reading(readiness));
    writer.write(quantity, cycler_device.get_aggregate_operational_readiness(), Reading(readiness));
  }
}

// Marks every value that update_tasks writes. The optional last result and total cycles are only
// marked when they already exist, so a failed pass creates nothing.
void CyclerMapping::mark_tasks(Device& cycler_device, QUALITY quality) {
  for (const char* task : {"Validation", "Selftest"}) {
    RecurringTask recurring = vendor_task(cycler_device, task);
    recurring.get_calendar_enabled().set_quality(quality);
    recurring.get_enabled().set_quality(quality);
    recurring.get_calendar_interval().set_quality(quality);
    recurring.get_calendar_last().set_quality(quality);
    recurring.get_operation_cycles_enabled().set_quality(quality);
    recurring.get_operation_cycles_interval().set_quality(quality);
    recurring.get_operation_cycles_last().set_quality(quality);
    if (recurring.get_last_result().has_value()) {
      recurring.get_last_result()->set_quality(quality);
    }
  }
  if (cycler_device.get_service_information().has_value() &&
      cycler_device.get_service_information()->get_total_operation_cycles().has_value()) {
    cycler_device.get_service_information()->get_total_operation_cycles()->set_quality(quality);
  }
  cycler_device.get_operational_readiness().set_quality(quality);
  cycler_device.get_aggregate_operational_readiness().set_quality(quality);
}

// Interval text that CalendarDuration rejects with std::bad_cast yields nullopt after
// warn_interval.
std::optional<std::int64_t> CyclerMapping::interval_ms(const DateValidationInfo& date, const std::string& task,
                                                       const std::string& cycler) {
  try {
    return CalendarDuration(date.interval).to_milliseconds();
  } catch (const std::bad_cast&) {
    warn_interval(date, task, cycler);
    return std::nullopt;
  }
}

void CyclerMapping::warn_interval(const DateValidationInfo& date, const std::string& task, const std::string& cycler) {
  // emplace reports insertion only the first time for a (cycler, task) pair. The set is shared
  // with the zero-month case in calendar_readiness, so one warning covers both causes for the
  // mapping's lifetime.
  if (warned_intervals.emplace(cycler, task).second) {
    log->warn("invalid interval '{}' of task {} on {}", date.interval, task, cycler);
  }
}

void CyclerMapping::update_calendar_task(const DateValidationInfo& date, bool enabled, int result,
                                         const std::string& task, Device& cycler_device, const std::string& cycler) {
  const std::string quantity = cycler + " recurring tasks";
  const DateTimeConverter converter(device.get_date());
  RecurringTask recurring = vendor_task(cycler_device, task);
  writer.write(quantity, recurring.get_calendar_enabled(), Reading(date.enabled));
  writer.write(quantity, recurring.get_enabled(), Reading(enabled));
  recurring.set_is_offered_by_korvalune(true);
  writer.write(quantity, recurring.get_last_result().get_or_create(), Reading(TASK_RESULTS.at(result)));
  if (const std::optional<std::int64_t> interval = interval_ms(date, task, cycler)) {
    writer.write(quantity, recurring.get_calendar_interval(), Reading(im::Duration(*interval)));
  } else {
    // An unusable interval keeps the last interval value but marks it badNotConnected.
    writer.keep(quantity, QUALITY::badNotConnected, recurring.get_calendar_interval());
  }
  // The last date is converted from the cycler's clock. It is written good only when the result
  // code is 2 (Passed) and badNotConnected otherwise.
  writer.write(quantity, recurring.get_calendar_last(),
               Reading(std::chrono::time_point_cast<im::TimePoint::duration>(converter.convert(date.last_date))),
               result == 2 ? QUALITY::good : QUALITY::badNotConnected);
}

void CyclerMapping::update_cycles_task(const ProgramsValidationInfo& programs, bool enabled, int result,
                                       const std::string& task, Device& cycler_device, const std::string& cycler) {
  const std::string quantity = cycler + " recurring tasks";
  RecurringTask recurring = vendor_task(cycler_device, task);
  writer.write(quantity, recurring.get_operation_cycles_enabled(), Reading(programs.enabled));
  writer.write(quantity, recurring.get_enabled(), Reading(enabled));
  recurring.set_is_offered_by_korvalune(true);
  // The interval and result are written even when the programs part is disabled.
  writer.write(quantity, recurring.get_operation_cycles_interval(), Reading(static_cast<unsigned int>(programs.interval)));
  writer.write(quantity, recurring.get_last_result().get_or_create(), Reading(TASK_RESULTS.at(result)));
  // When disabled, the last cycle count is neither written nor re-marked.
  if (!programs.enabled) {
    return;
  }
  // The count is looked up in ran_programs_at under the most-run program's name.
  const auto count = programs.ran_programs_at.find(most_run_program(programs));
  if (count != programs.ran_programs_at.end()) {
    writer.write(quantity, recurring.get_operation_cycles_last(), Reading(static_cast<unsigned int>(count->second)));
    return;
  }
  // The flag is a member, so this debug line appears once for the whole mapping, across all
  // cyclers and both tasks.
  if (!warned_missing_validation_count) {
    warned_missing_validation_count = true;
    log->debug("missing RanProgramsTotal in validation_data");
  }
  writer.keep(quantity, QUALITY::badLastKnownValue, recurring.get_operation_cycles_last());
}

void CyclerMapping::update_total_operation_cycles(const ProgramsValidationInfo& validation,
                                                  const ProgramsValidationInfo& selftest, Device& cycler_device,
                                                  const std::string& cycler) {
  const std::string quantity = cycler + " recurring tasks";
  // get_or_create makes sure the service information and total exist, so mark_tasks can find them
  // on a later failed pass.
  im::pattern::component::ServiceInformation service = cycler_device.get_service_information().get_or_create();
  im::pattern::Var<unsigned int> total = service.get_total_operation_cycles().get_or_create();
  // The self-test record is preferred over validation. When neither is enabled, the total falls
  // through to being kept as badLastKnownValue.
  const ProgramsValidationInfo* counting = selftest.enabled ? &selftest : validation.enabled ? &validation : nullptr;
  if (counting != nullptr) {
    const auto found = counting->ran_programs_total.find(most_run_program(*counting));
    if (found != counting->ran_programs_total.end()) {
      writer.write(quantity, total, Reading(static_cast<unsigned int>(found->second)));
      return;
    }
    if (!warned_missing_total_count) {
      warned_missing_total_count = true;
      log->debug("missing RanProgramsTotal in self_test_data/validation_data");
    }
  }
  writer.keep(quantity, QUALITY::badLastKnownValue, total);
}

void CyclerMapping::calendar_readiness(const DateValidationInfo& date, std::vector<double>& values,
                                       const std::string& task, const std::string& cycler) {
  const DateTimeConverter converter(device.get_date());
  // now is the cycler's date, not the gateway's clock, so a cycler clock offset does not skew the
  // remaining time.
  const device::cycler::TimePoint now = converter.convert(device.get_date());
  const device::cycler::TimePoint last = converter.convert(date.last_date);
  const std::optional<std::int64_t> interval = interval_ms(date, task, cycler);
  // A month interval only; the text is short once it is a duration.
  static const std::regex month_interval(R"(^P(\d+)M)");
  std::smatch match;
  // Only text beginning with P<digits>M is measured. "P6M" passes, while "P1Y" or "P1Y6M" append
  // nothing and give no warning.
  if (!interval || !std::regex_search(date.interval, match, month_interval)) {
    return;
  }
  const std::int64_t months = std::stoll(match[1].str());
  if (months == 0) {
    // No period to measure against.
    warn_interval(date, task, cycler);
    return;
  }
  const auto milliseconds_of = [](const device::cycler::TimePoint& time) {
    return static_cast<long double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
  };
  // In long double: an interval of centuries does not fit a time point.
  const long double remaining =
      std::trunc((milliseconds_of(last) + static_cast<long double>(*interval) - milliseconds_of(now)) / 1000.0L);
  // Example: P6M gives a period of 15,552,000 s. If 7,776,000 s remain, the value is 50; a
  // negative remainder clamps to 0, which makes readiness Bad.
  const double period = static_cast<double>(months) * static_cast<double>(SECONDS_PER_READINESS_MONTH);
  values.push_back(std::clamp(static_cast<double>(100.0L * remaining / static_cast<long double>(period)), 0.0, 100.0));
}

}  // namespace kx::gateway
