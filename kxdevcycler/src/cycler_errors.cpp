// The cycler's error catalogue and the events of its error list.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cycler_mapping.hpp"
#include "kx/gateway/date_time_converter.hpp"
#include "kx/information_model/event/event.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/structure/name.hpp"

namespace kx::gateway {

namespace im = information_model;
using device::cycler::CyclerError;
using im::symbol_list::PRIORITY;

namespace {

/// Numbers a to b that share one message and priority.
struct CatalogueRow {
  // Each pair is an inclusive range of error numbers, first to last.
  std::vector<std::pair<int, int>> ranges;
  PRIORITY priority;
  const char* message;
};

// expand_catalogue expands the rows in order. A number listed again in a later row would keep the
// message and priority of its first row.
const CatalogueRow CATALOGUE_ROWS[] = {
    {{{1, 1}, {6, 7}, {92, 92}, {100, 120}, {150, 151}, {200, 201}, {203, 218}, {220, 221}, {300, 302}, {400, 414}, {500, 509}, {511, 530}, {600, 609}, {611, 623}, {637, 637}, {639, 642}, {644, 660}, {662, 674}, {677, 688}, {691, 693}, {700, 702}, {800, 802}, {808, 808}, {810, 810}, {812, 814}, {819, 819}, {829, 830}, {832, 835}, {900, 908}, {1201, 1202}, {1300, 1301}, {1401, 1404}, {1406, 1406}, {1409, 1411}, {1413, 1420}, {1422, 1423}, {1441, 1444}, {1446, 1449}, {1601, 1601}, {1800, 1801}, {1900, 1915}, {1919, 1922}, {2000, 2000}, {2201, 2204}, {2210, 2215}, {2301, 2302}, {2306, 2310}}, PRIORITY::Error,
     "Please restart cycler. If error persists, please call service."},
    {{{202, 202}, {510, 510}, {689, 689}, {1454, 1454}}, PRIORITY::Alarm,
     "Please restart cycler. If error persists, please call service."},
    {{{610, 610}}, PRIORITY::Warn,
     "Please restart cycler. If error persists, please call service."},
    {{{624, 634}}, PRIORITY::Info,
     "Please restart cycler. If error persists, please call service."},
    {{{219, 219}}, PRIORITY::Error,
     "Please observe the thermoblock loading recommendations presented in the manual. If the error still persists call Korvalune Service."},
    {{{635, 635}, {638, 638}}, PRIORITY::Warn,
     "Please close lid to ensure thermal sample protection"},
    {{{636, 636}}, PRIORITY::Error,
     "Please call service"},
    {{{643, 643}}, PRIORITY::Error,
     "Please do not operate cycler below 15C (59F) ambient temperature. If error persists, please call service."},
    {{{661, 661}}, PRIORITY::Error,
     "Please do not operate cycler above 35C (95F) ambient temperature. If error persists, please call service."},
    {{{675, 675}}, PRIORITY::Warn,
     "Battery voltage low. Please call service."},
    {{{676, 676}}, PRIORITY::Warn,
     "This program contains settings incompatible with this thermocycler. Please delete the gradient function."},
    {{{690, 690}}, PRIORITY::Error,
     "Wrong block type."},
    {{{694, 694}}, PRIORITY::Alarm,
     "This program contains settings incompatible with this thermocycler. Please adjust the gradient function."},
    {{{803, 804}, {806, 806}}, PRIORITY::Alarm,
     "Operation cannot be completed due to an invalid filename."},
    {{{805, 805}}, PRIORITY::Warn,
     "Operation cannot be completed due to an invalid filename."},
    {{{807, 807}, {809, 809}, {811, 811}, {815, 818}, {820, 821}, {823, 825}, {827, 828}, {831, 831}}, PRIORITY::Alarm,
     "File system error. When using USB storage, USB file system may be write-protected, corrupt or unsupported. Otherwise please restart cycler and call service if error persists."},
    {{{822, 822}}, PRIORITY::Error,
     "Operation cannot be completed. File already exists."},
    {{{826, 826}}, PRIORITY::Error,
     "Operation cannot be completed. Directory already exists."},
    {{{1000, 1001}}, PRIORITY::Alarm,
     "Please check verification system and restart verification system and cycler. If error persists, please call service."},
    {{{1002, 1002}}, PRIORITY::Warn,
     "Please check verification system and restart verification system and cycler. If error persists, please call service."},
    {{{1003, 1003}}, PRIORITY::Warn,
     "The Temperature Verification System single well has expired. A verification and adjustment is not possible. For re-certification please contact Korvalune."},
    {{{1100, 1103}, {1700, 1700}}, PRIORITY::Warn,
     "Please use software synchronisation function for cycler under System - Update"},
    {{{1200, 1200}}, PRIORITY::Warn,
     "There is no further default name available. Please rename at least one existing node. "},
    {{{1203, 1203}}, PRIORITY::Alarm,
     "Cycler serial number is invalid."},
    {{{1400, 1400}, {1424, 1440}, {1500, 1501}, {1503, 1503}}, PRIORITY::Alarm,
     "PCR program corrupted."},
    {{{1405, 1405}}, PRIORITY::Error,
     "Please restart cycler and try to restart program. If error persists please call service."},
    {{{1407, 1408}}, PRIORITY::Alarm,
     "Please check your CAN connection (cabelling, switches) and power. Please restart cycler. If error persists, please call service. "},
    {{{1412, 1412}, {1421, 1421}}, PRIORITY::Error,
     "Please restart cycler."},
    {{{1445, 1445}}, PRIORITY::Alarm,
     "PCR program not executable on this cycler or program corrupted."},
    {{{1450, 1450}}, PRIORITY::Alarm,
     "Powerdown time has exceeded the 'restart time'"},
    {{{1451, 1451}}, PRIORITY::Alarm,
     "Program run was interrupted by mains failure."},
    {{{1452, 1452}}, PRIORITY::Alarm,
     "Selected cycler is not accessible. Please restart cycler."},
    {{{1453, 1453}}, PRIORITY::Alarm,
     "This program contains settings incompatible with this thermocycler. Please adjust the ramp function."},
    {{{1455, 1455}}, PRIORITY::Alarm,
     "The cycler is unable to save a protocol. Please update software."},
    {{{1502, 1502}}, PRIORITY::Alarm,
     "Program too long."},
    {{{1504, 1504}}, PRIORITY::Alarm,
     "PCR program corrupted or incompatible."},
    {{{1600, 1600}}, PRIORITY::Alarm,
     "Printing error."},
    {{{1916, 1916}}, PRIORITY::Alarm,
     "File system error. USB storage file system may be write-protected, corrupt or unsupported. Please use FAT32 formatted storage device."},
    {{{1917, 1917}}, PRIORITY::Warn,
     "USB storage device cannot be removed safely! Please leave USB storage device connected while the USB symbol is shown in the title bar."},
    {{{1918, 1918}}, PRIORITY::Error,
     "USB storage device removed!"},
    {{{2100, 2100}}, PRIORITY::Alarm,
     "Over-current at USB port detected! Please remove all USB-devices. USB will be available again after system restart. If error persists, please call service."},
    {{{2200, 2200}, {2205, 2209}}, PRIORITY::Notice,
     "Please check your ethernet configuration (cabelling, server addresses)."},
    {{{2300, 2300}}, PRIORITY::Alarm,
     "Please check your CAN connection (cabelling, switches) and power and retry cycler update. If error persists, please call service."},
    {{{2303, 2304}}, PRIORITY::Error,
     "Please restart cycler and retry update. If error persists, please call service."},
    {{{2305, 2305}, {2311, 2311}}, PRIORITY::Alarm,
     "Please repeat control unit software update and retry cycler update. If error persists, please call service."},
    {{{2400, 2400}}, PRIORITY::Alarm,
     "Self test not possible while block is in use."},
    {{{2500, 2500}}, PRIORITY::Warn,
     "Service interval verification has expired."},
    {{{2501, 2501}}, PRIORITY::Warn,
     "Service interval selftest has expired."},
};

// Creates one map entry per number; the row {624, 634} alone yields 11 entries with Info priority.
// emplace leaves an existing entry unchanged.
std::map<int, CyclerErrorDefinition> expand_catalogue() {
  std::map<int, CyclerErrorDefinition> definitions;
  for (const CatalogueRow& row : CATALOGUE_ROWS) {
    for (const auto& [first, last] : row.ranges) {
      for (int number = first; number <= last; ++number) {
        definitions.emplace(number, CyclerErrorDefinition{row.message, row.priority});
      }
    }
  }
  return definitions;
}

}  // namespace

// The map is built once during static initialization and is const after that.
const std::map<int, CyclerErrorDefinition> CYCLER_ERROR_DEFINITIONS = expand_catalogue();

// True for codes 1450 and 1451 whose timestamp is at most 15 s before now. A timestamp after now
// gives a negative difference and also counts.
bool is_recent_power_failure_error(const device::cycler::TimePoint& now, const CyclerError& error) {
  const std::string code = error.get_code();
  return (code == "1450" || code == "1451") && now - error.get_timestamp() <= std::chrono::seconds(15);
}

// A merge walk over ids: both lists are expected in ascending id order, and any id in current that
// known lacks is new. With known {2, 5, 9} and current {5, 7, 9, 11}, 2 is skipped and 5 matches,
// 7 meets 9 and is new, 9 matches, and 11 finds known exhausted and is new, giving {7, 11}.
std::vector<CyclerError> new_errors(const std::vector<CyclerError>& known, const std::vector<CyclerError>& current) {
  std::vector<CyclerError> found;
  std::size_t next_known = 0;
  for (const CyclerError& error : current) {
    // Skips known ids below the current one; those errors are no longer in the device's list.
    while (next_known < known.size() && known[next_known].get_id() < error.get_id()) {
      ++next_known;
    }
    if (next_known < known.size() && known[next_known].get_id() == error.get_id()) {
      ++next_known;
    } else {
      found.push_back(error);
    }
  }
  return found;
}

// The event is attached to the device named by the error's serial when that serial is a valid name
// and such a device exists, and to the master's device otherwise.
im::AbsolutePath CyclerMapping::error_context(im::pattern::System& system, const std::string& serial) {
  im::pattern::component::Devices devices = *system.get_devices();
  if (im::Name::verify(serial) && devices.has_device(im::Name(serial))) {
    return devices.get_device(im::Name(serial))->get_absolute_path();
  }
  return devices.get_device(im::Name(master))->get_absolute_path();
}

void CyclerMapping::raise_error_events(im::pattern::System& system, im::event::IEventDAO& events) {
  // One converter, built from the device's date as read once in this pass, serves every event of
  // the pass.
  const DateTimeConverter converter(device.get_date());
  const std::vector<CyclerError> current = device.get_error_list();
  const std::vector<CyclerError> fresh = new_errors(known, current);
  std::size_t handled = 0;
  try {
    // handled counts the errors whose report returned, including unknown codes that report only
    // logs.
    for (const CyclerError& error : fresh) {
      report(system, events, converter, error);
      ++handled;
    }
  } catch (...) {
    // Known from now on: the current list without the new errors not yet handed to the store, so
    // that the next step repeats only those.
    std::vector<CyclerError> kept;
    // These are the ids from the failed error onward. With fresh {7, 11} and a throw while
    // reporting 11, unhandled is {11} and known becomes current without 11, so the next pass
    // reports only 11.
    std::vector<long long> unhandled;
    for (std::size_t index = handled; index < fresh.size(); ++index) {
      unhandled.push_back(fresh[index].get_id());
    }
    for (const CyclerError& error : current) {
      const auto found = std::find(unhandled.begin(), unhandled.end(), error.get_id());
      if (found != unhandled.end()) {
        // Each match is erased, so a duplicated id is kept out of known only as many times as it
        // was unhandled.
        unhandled.erase(found);
      } else {
        kept.push_back(error);
      }
    }
    known = std::move(kept);
    // known is set before the rethrow, so the caller still sees the failure while the handled
    // errors stay known.
    throw;
  }
  // On success the whole current list becomes known.
  known = current;
}

void CyclerMapping::report(im::pattern::System& system, im::event::IEventDAO& events,
                           const DateTimeConverter& converter, const CyclerError& error) {
  const std::string code = error.get_code();
  const CyclerErrorDefinition* definition = nullptr;
  try {
    // stoi throws invalid_argument for a code with no leading number and out_of_range for one
    // beyond int. at throws out_of_range for a number not in the catalogue. A code such as "12x"
    // converts to 12, because stoi stops at the first non-digit.
    definition = &CYCLER_ERROR_DEFINITIONS.at(std::stoi(code));
  } catch (const std::invalid_argument&) {
    log->warn("conversion not possible for cycler error: {}", code);
    // Returning without an event still counts the error as handled, so it becomes known and is
    // never retried.
    return;
  } catch (const std::out_of_range&) {
    log->warn("no event was generated for unknown cycler error: {}", code);
    return;
  }
  im::event::Event event(error_context(system, error.get_serial()));
  event.timestamp = converter.convert(error.get_timestamp());
  event.priority = definition->priority;
  event.message = definition->message;
  event.subclass = im::event::SUBCLASS_UNSPECIFIC;
  // The type id keeps the code text exactly as the device sent it, not the parsed number.
  event.type_id = "3664FW." + code;
  events.add_event(event);
}

}  // namespace kx::gateway
