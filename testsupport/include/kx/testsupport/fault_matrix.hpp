#pragma once

// The fault matrix of a device family: one table form and one harness for every family. Include
// it only from GoogleTest tests; they link kxfaultmatrix.
//
// Link-level rows. A family gives a Link (its device behind the device-fault proxy) and a table of
// Rows; run_case(link, row) runs one row:
//   1. an exchange before the fault, which must end with its own value (the proxy's last reply is
//      then in link.reply, for faults that cut or corrupt it at a place of its own);
//   2. the row's fault is armed (row.during: once the request of the exchange has left, its reply
//      held back by link.hold_reply()), then the faulted exchange: it ends as row.ends allows,
//      within link.deadline() plus link.margin(), never with a value of another request;
//   3. row.gone: the device is gone; three more exchanges end as row.ends allows (never own);
//   4. otherwise the fault is undone (row.undo, the proxy cleared by default) and the device
//      serves new values (link.next_values()); for a late reply (row.late_by time-outs), every
//      exchange until it has certainly gone by is its own (or, when the reply came after the
//      time-out, the link's failure as link.failing_while_late() allows, at most
//      link.failures_while_late() of them); then three exchanges with their own values. Every
//      exchange ends within its deadline plus margin; the first that goes wrong ends the case.
// Link::exchange(stage) does one exchange and says how it ended: own when the value answers its
// request (counted() for counting simulators), foreign for another request's value, and the
// family's exceptions as failed, bad_value or lost.
//
// What a loaded machine does to a row. The first check that fails ends a row's attempt. A row
// plans a device that answers every request at once but for its fault, and a late reply that
// goes on late_by time-outs after its request; the proxy's records show what happened. A failure
// that the machine explains runs the row again (up to three attempts in all, from the state the
// attempt before left, once its late replies have gone by); when the attempts run out, the
// failures are reported with the reasons of each. Every explanation is judged once the attempt
// has ended, from the proxy's whole record of it (the device given a time-out to answer what was
// still asked), and holds only where the machine left the plan in a way that a sound link could
// not have helped:
//   - for an exchange (or pass) that failed where it should have got its own value (or ended
//     otherwise than a fault planned without a late reply allows): a reply of the device that
//     reached the program later than the time-out allowed, the time its thread waited for a CPU
//     taken off (such a reply never explains a value taken, nor another exception); for a reply
//     planned within the time-out, also that reply going on later than planned;
//   - for a value of another request taken while a late reply came: the late reply was the first
//     reply after the request it met (a line never takes a later copy), and the device's own
//     reply followed it later than the link's quiet_gap(), begun later than that after its
//     request (or never came); or the late reply went on beyond the time-out and the link's
//     doubt_bound() after its request, when the line is in step again;
//   - for a value of another request with no late reply of the row by then: a reply the device
//     began later than the link's quiet_gap() after its request earlier in the attempt, or bytes
//     of the device the proxy passed on later than that after it had them (the link's retries
//     then run ahead of the replies);
//   - for more warnings than planned while a fault lasts: the passes that logged the warnings
//     beyond the plan were each taken off plan by the machine (a reply later than the time-out,
//     bytes passed on later than the quiet gap, the row's late reply later than planned); the
//     passes on plan logged no more than planned;
//   - row.or_warnings is taken only where a pass shows a second reply to one request begun within
//     the link's quiet gap (and the pass's wait for a CPU) after the first;
//   - an exchange failed while a late reply was pending counts against failures_while_late()
//     unless the device's reply to it came later than the time-out allowed, or the late reply
//     went into it (late_into_exchange): that exchange refuses it and may fail as the faulted
//     one may, or as failing_while_late() allows.
// Nothing else does: a late reply taken on plan, a wrong ending, a wrong value fail at once. A
// row whose device goes (gone) runs again only when it failed before its fault. The
// time limits count an exchange's own time (not the time its thread waited for a CPU). A Link
// raises the priority of the thread that makes it, and the harness that of every thread of the
// process (TimingPriority), so that the simulators, proxies and devices run before the other
// tests of a loaded machine.
//
//   const std::vector<fault_matrix::Row> ROWS = fault_matrix::late_rows(Ended::own, Ended::failed, {
//       {"silent", fault_matrix::silent(), Ended::failed},
//       {"cut halfway", fault_matrix::cut_half(), Ended::failed | Ended::own},
//       {"unplugged in the middle", fault_matrix::unplug(), Ended::lost, 0, true, true},
//   });
//   fault_matrix::run_table(link, ROWS);  // or run_case(link, row) on a fresh link per row
//
// Service-level rows, with quality as an asserted outcome. A family gives a Service (its polling
// pass over a Link, the model items read back, the warnings logged) and ServiceRows; each row
// names the Items the faulted exchange feeds (row.items) and those it must leave alone
// (row.others). run_service_case(service, row):
//   1. a pass before the fault: it runs through; every item and other is good with its own value;
//   2. the fault is armed before the first pass under it (before each with row.each_pass; with
//      row.during once, in the middle of the pass); a pass under it ends as row.ends allows,
//      within service.pass_deadline();
//   3. row.marks_bad: passes go on until every item reads bad or uncertain (a cached reading may
//      keep it good with its own value for row.cached), then row.passes more; an item that is not
//      good keeps the last good value (never a value made up, never NaN); while the fault lasts
//      the pass logs exactly row.warnings warnings. Without marks_bad, the items stay good with
//      their own values in every pass that runs through. The others are good with their own
//      values in every pass that runs through;
//   4. row.gone: nothing after the pass under the fault. Otherwise the fault undone and new
//      values served: passes until every item is good with its own value again and a late reply
//      (row.late_by) has gone by, each item good with its own value or bad with the value it last
//      had good, and three more that stay good.
// An Item reads a variable as a Sample (sample_of(variable) for the model's variables) and says
// whether a value is the device's own (what the simulator serves now, or a count of this pass).
// A family adds a quality row by naming what its exchange feeds: the variables (and real-time
// entries) as Items, the fault, marks_bad, and how many warnings it gives (one per quantity and
// cause).
//
//   fault_matrix::ServiceRow row{"temperature NaN", [&](fault_matrix::Link&) { sim.set_float(0, NAN); }};
//   row.items = {temperature_pv};
//   row.marks_bad = true;
//   row.undo = [&](fault_matrix::Link&) { sim.set_float(0, 37.25f); };
//   fault_matrix::run_service_case(service, row);

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kx/testsupport/device_fault_proxy.hpp"

namespace kx::testsupport::fault_matrix {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// How one exchange (or pass) ended, as the family judges its value or exception.
enum class Ended : unsigned {
  own = 1,          ///< with the value of its own request (a pass: it ran through)
  failed = 2,       ///< the link's failure: no reply in time, a reply cut, corrupted or refused
  bad_value = 4,    ///< the reply answered it, but its field holds no proper value
  lost = 8,         ///< the family's lost-device exception
  foreign = 16,     ///< a value of another request, or one nobody asked for: always wrong
  unexpected = 32,  ///< any other exception: always wrong
};

/// The endings a row allows: Ended values joined with |.
class Endings {
 public:
  constexpr Endings(Ended one) : bits(static_cast<unsigned>(one)) {}  // NOLINT: a single ending reads as a set
  constexpr Endings operator|(Endings other) const { return Endings(bits | other.bits); }
  constexpr bool allows(Ended ended) const { return (bits & static_cast<unsigned>(ended)) != 0; }

 private:
  constexpr explicit Endings(unsigned bits) : bits(bits) {}
  unsigned bits;
};
constexpr Endings operator|(Ended a, Ended b) { return Endings(a) | b; }

const char* name_of(Ended ended);

/// How an exchange ended, and what it gave (its value, or the exception's text).
struct Outcome {
  Ended ended;
  std::string detail;
};

/// The exchange gave a value of a counting simulator: own when it counts one of the requests
/// that the simulator received while the exchange ran (before, after], foreign otherwise.
Outcome counted(double value, std::size_t before, std::size_t after);

/// Which exchange of a case: the one before the fault, the faulted one, one while a late reply
/// may still come, one after.
enum class Stage { before, faulted, while_late, after };

/// A family's device behind the device-fault proxy. Made first in a family's link, it raises the
/// constructing thread's priority, which the simulator, proxy and device made after it inherit.
class Link {
 public:
  Link();
  virtual ~Link() = default;
  virtual FaultProxy& proxy() = 0;
  /// One exchange; how it ended.
  virtual Outcome exchange(Stage stage) = 0;
  /// The exchange's time-out, in which late replies count.
  virtual milliseconds timeout() const = 0;
  /// The most one exchange may take, whatever the device sends.
  virtual milliseconds deadline() const { return timeout(); }
  /// What an exchange may take beyond its deadline: the relay and the scheduler.
  virtual milliseconds margin() const { return milliseconds(150); }
  /// How long after its time a late reply may still arrive: the exchanges after the fault run
  /// until then (the margin by default).
  virtual milliseconds late_reply_slack() const { return margin(); }
  /// While out of step after a failure, how soon the device's own reply must follow a late one
  /// for the line to refuse the late one; nullopt when the line does not tell them apart by time.
  virtual std::optional<milliseconds> quiet_gap() const { return std::nullopt; }
  /// How long after a failure the line stays out of step at most (a reply later than that may be
  /// taken as the next request's).
  virtual milliseconds doubt_bound() const { return 10 * timeout(); }
  /// How long the calling thread has waited for a CPU so far (runnable, not running): the
  /// kernel's count. A test's link may stand a wait of its own in for it.
  virtual Clock::duration cpu_wait() const;
  /// How long the process was kept from running so far in stalls of 10 ms or more (the machine
  /// or the process held up as a whole, which no run queue shows), as a thread that sleeps 1 ms
  /// at a time sees them. A test's link may stand a stall of its own in for it.
  virtual Clock::duration stall_time() const;
  /// After a reply later than the time-out, how many exchanges until it has gone by may fail
  /// (none: every one gets its own value; nullopt: any number), and how.
  virtual std::optional<int> failures_while_late() const { return 0; }
  virtual Endings failing_while_late() const { return Ended::failed; }
  /// After the fault is undone: the device serves other values from now on, so that a reply of
  /// an earlier request shows.
  virtual void next_values() {}
  /// Before an exchange whose fault is armed once its request has left: the reply is held back.
  virtual void hold_reply() { proxy().set_silent(true); }
  /// Requests the device received so far (a during fault waits for one more).
  virtual std::size_t requests() { return proxy().requests(); }
  /// Whether a late reply that the family holds back itself (not the proxy) has gone out;
  /// nullopt when the proxy delays it.
  virtual std::optional<bool> late_reply_sent() { return std::nullopt; }
  /// What passed the link, for the message of a failed check (empty: the proxy's records).
  virtual std::string traffic() const { return {}; }

  /// The last reply the proxy passed before the fault (set by the harness).
  std::string reply;
};

/// One row of a link's table.
struct Row {
  std::string name;
  /// Arms the fault.
  std::function<void(Link&)> arm;
  /// How the faulted exchange may end.
  Endings ends = Ended::own;
  /// How many time-outs after the faulted exchange a late reply may still come.
  double late_by = 0.0;
  /// Armed once the request of the faulted exchange has left (its reply held back till then).
  bool during = false;
  /// The device is gone: the exchanges after it end as the faulted one may, never own.
  bool gone = false;
  /// Undoes the fault before the exchanges after it; the proxy cleared when empty.
  std::function<void(Link&)> undo = nullptr;
};

/// The faulted exchange of a case.
struct Faulted {
  Outcome outcome;
  Clock::duration took{};
};

/// One row on the link; returns how the faulted exchange ended, for checks of the family's own.
Faulted run_case(Link& link, const Row& row);
/// Exchanges (as before a fault) until the line is in step: the link's doubt_bound() has passed
/// since doubted (the line's opening or last failure was before it) and since the last exchange
/// that ended as failures allows (which a loaded machine can make miss its time-out). Any other
/// ending than own or those is a failure of the test; so is a line not in step by the deadline.
void exchange_until_in_step(Link& link, Clock::time_point doubted, Endings failures = Ended::failed,
                            milliseconds deadline = milliseconds(30000));
/// Every row in turn on one link, each from the state the one before left.
void run_table(Link& link, const std::vector<Row>& rows);

/// The rows of a reply late by 0.5, 1.5, 3 and 10 time-outs: the first ends as half allows, the
/// others (after the time-out) as later allows; then the rows given.
std::vector<Row> late_rows(Endings half, Endings later, std::vector<Row> then = {});

// The faults, for Row::arm.
/// The next reply late by factor time-outs.
std::function<void(Link&)> late(double factor);
/// The next reply late by at least factor time-outs, then right behind the next request: the
/// exchange that sent it meets it ahead of its own reply (and must refuse it, or fail).
std::function<void(Link&)> late_into_exchange(double factor);
/// A reply that goes into an exchange one time-out before the link's doubt_bound() has passed
/// since its request, while the line is still in doubt: the exchange it meets refuses it (it may
/// fail as later allows), and no exchange takes it.
Row short_of_bound(const Link& link, Endings later);
/// These bytes (a reply no request asked for) right behind the next request, ahead of its reply.
std::function<void(Link&)> behind_next_request(std::string bytes);
/// Stray bytes between two exchanges, found waiting before the next request, and then a foreign
/// reply right behind that request: on a line in step the stray bytes put it in doubt for that
/// exchange, which then refuses the foreign reply by the quiet after it.
std::function<void(Link&)> stray_then_foreign(std::string stray, std::string foreign);
std::function<void(Link&)> silent();
/// The bytes without end, every period.
std::function<void(Link&)> noise(std::string bytes, milliseconds period);
/// Only the first bytes of the next reply pass.
std::function<void(Link&)> cut(std::size_t bytes);
/// Half of the next reply passes (as long as the reply before the fault).
std::function<void(Link&)> cut_half();
/// Byte index of the next reply XORed with mask.
std::function<void(Link&)> corrupt(std::size_t index, std::uint8_t mask = 0xFF);
/// These bytes in the place of the next reply.
std::function<void(Link&)> replace(std::string bytes);
/// A whole reply that no request asked for, sent between two exchanges.
std::function<void(Link&)> unasked(std::string bytes);
/// The device unplugged (with Row::during, in the middle of the exchange).
std::function<void(Link&)> unplug();

/// A family's arm or undo that needs its own link type.
template <typename L, typename F>
std::function<void(Link&)> on(F f) {
  return [f](Link& link) { f(static_cast<L&>(link)); };
}

// Service-level rows.

enum class Quality { good, uncertain, bad };

/// A model variable's quality and value as read back.
struct Sample {
  Quality quality;
  double value;
};

/// The model's quality in three grades (its list runs bad..., uncertain..., good...).
template <typename Q>
Quality grade(Q quality) {
  if (quality >= Q::good) return Quality::good;
  if (quality >= Q::uncertain) return Quality::uncertain;
  return Quality::bad;
}

/// A variable of the model (get() and get_quality()) as a Sample.
template <typename Variable>
Sample sample_of(const Variable& variable) {
  return {grade(variable.get_quality()), static_cast<double>(variable.get())};
}

/// A model item a pass writes.
struct Item {
  std::string name;
  /// Its quality and value now.
  std::function<Sample()> read;
  /// Whether the value is the device's own (what it serves now, or a count of the last pass).
  std::function<bool(double)> own;
};

/// A family's polling pass over a link.
class Service {
 public:
  virtual ~Service() = default;
  virtual Link& link() = 0;
  /// One pass; how it ended (own: it ran through).
  virtual Outcome pass() = 0;
  /// The warnings the passes logged so far.
  virtual std::size_t warnings() const = 0;
  /// The lines logged lately, for a failure's message (none by default).
  virtual std::string log_lines() const { return {}; }
  /// The most one pass may take.
  virtual milliseconds pass_deadline() const = 0;
  /// Before each pass of a row: the device serves other values for the others, so that a stale
  /// one shows.
  virtual void next_values() {}
};

/// One row of a service's table.
struct ServiceRow {
  std::string name;
  /// Arms the fault, before the first pass under it (before each with each_pass).
  std::function<void(Link&)> arm;
  /// How the passes under the fault may end.
  Endings ends = Ended::own;
  /// Items the faulted exchange feeds, and items it must leave good with their own values.
  std::vector<Item> items = {};
  std::vector<Item> others = {};
  /// The fault makes the items bad or uncertain, with this many warnings while it lasts.
  bool marks_bad = false;
  std::size_t warnings = 1;
  /// The other count of warnings a fault may give whose second reply meets one of two
  /// transactions as the machine times it (each right, each one warning per quantity and cause):
  /// taken where a pass shows the second reply within the link's quiet gap of the first.
  std::optional<std::size_t> or_warnings = std::nullopt;
  /// Passes under the fault (after the items went bad, for marks_bad).
  int passes = 1;
  /// How long a cached reading may keep the items good with their own values under the fault
  /// (and bad after it).
  milliseconds cached{0};
  /// How many time-outs after the fault a late reply may still come: passes go on that long (with
  /// marks_bad, those after the fault, items good with their own values or bad).
  double late_by = 0.0;
  /// Armed once the pass's first request has left (its reply held back till then), one pass.
  bool during = false;
  /// Armed again before each pass under the fault (a fault of one reply, for several passes).
  bool each_pass = false;
  /// The device is gone: one pass under the fault, nothing after it.
  bool gone = false;
  /// Undoes the fault; the proxy cleared when empty.
  std::function<void(Link&)> undo = nullptr;
};

void run_service_case(Service& service, const ServiceRow& row);

/// How many attempts of the row that ended last (run_case or run_service_case) the machine took
/// off their plan: each of them ran again, but one that ran out of attempts.
int last_row_off_plan_attempts();

/// A bench whose making talks to its device on the matrix's short time-out (an identification, a
/// first pass): made anew, with a simulator and proxy of its own, when its making fails, as a
/// loaded machine can make such an exchange miss its time-out; three tries in all, the last
/// failure thrown.
template <typename Bench, typename... Args>
std::unique_ptr<Bench> made(const Args&... args) {
  for (int attempt = 1;; ++attempt) {
    try {
      return std::make_unique<Bench>(args...);
    } catch (const std::exception& e) {
      if (attempt == 3) throw;
      std::fprintf(stderr, "making the bench failed (attempt %d): %s\n", attempt, e.what());
    }
  }
}

}  // namespace kx::testsupport::fault_matrix
