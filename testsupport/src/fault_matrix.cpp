#include "kx/testsupport/fault_matrix.hpp"

#include <dirent.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>
#include <utility>

#include "kx/testsupport/timing_priority.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::testsupport::fault_matrix {

namespace {

using namespace std::chrono_literals;

/// Exchanges after a fault that must get their own values.
constexpr int EXCHANGES_AFTER = 3;
/// Attempts of a row whose planned fault did not happen as planned.
constexpr int ATTEMPTS = 3;

std::int64_t ms(Clock::duration duration) { return std::chrono::duration_cast<milliseconds>(duration).count(); }

Clock::duration times(milliseconds timeout, double factor) {
  return std::chrono::duration_cast<Clock::duration>(timeout * factor);
}

/// How long the calling thread has waited on a run queue so far (runnable, not running):
/// /proc/thread-self/schedstat, zero where the kernel does not keep it.
Clock::duration run_queue_wait() {
  std::ifstream stats("/proc/thread-self/schedstat");
  unsigned long long running = 0;
  unsigned long long waiting = 0;
  if (!(stats >> running >> waiting)) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(waiting));
}

/// How long a thread of this process, at the priority of the first timed exchange, was kept from
/// running so far: it sleeps 1 ms at a time and adds up how much later than due it woke, each
/// wake-up at least 10 ms late (shorter lateness is the ordinary jitter of a busy machine). A
/// machine paused as a whole, or a process held up as a whole, shows on no thread's run queue,
/// but here. Started by the first call, which returns once it watches; it runs until the process
/// ends.
Clock::duration stalled() {
  struct Watch {
    std::atomic<Clock::rep> total{0};
  };
  static Watch* const watch = [] {
    auto* made = new Watch;  // never destroyed: the thread outlives every static
    std::promise<void> begun;
    std::future<void> watching = begun.get_future();
    std::thread([made, begun = std::move(begun)]() mutable {
      try {
        constexpr auto STEP = 1ms;
        constexpr auto STALL = 10ms;
        auto due = Clock::now() + STEP;
        begun.set_value();
        while (true) {
          std::this_thread::sleep_until(due);
          const auto now = Clock::now();
          if (now - due >= STALL) made->total += (now - due).count();
          due = now + STEP;
        }
      } catch (...) {
        std::fprintf(stderr, "fault matrix: the stall watch ended\n");
      }
    }).detach();
    watching.wait();
    return made;
  }();
  return Clock::duration(watch->total.load());
}

struct Timed {
  Outcome outcome;
  Clock::time_point start;
  Clock::time_point end;
  /// Of it, the time its thread waited for a CPU, or the process did not run at all.
  Clock::duration waited;
  Clock::duration took() const { return end - start; }
  /// The time the exchange itself spent: running, or waiting for what it chose to wait for.
  Clock::duration own_time() const { return took() - waited; }
};

/// The exchange timed on the calling thread, with the time that thread waited for a CPU or the
/// process stalled as a whole, whichever was longer (a stall of the machine is on both counts).
Timed timed(const Link& link, const std::function<Outcome()>& exchange) {
  const auto waited_before = link.cpu_wait();
  const auto stalled_before = link.stall_time();
  const auto start = Clock::now();
  Outcome outcome = exchange();
  const auto end = Clock::now();
  const auto waited = link.cpu_wait() - waited_before;
  return {std::move(outcome), start, end, std::max(waited, link.stall_time() - stalled_before)};
}

/// The last reply that passed the proxy.
std::string last_reply(const FaultProxy& proxy) {
  std::string reply;
  for (const auto& record : proxy.traffic()) {
    if (!record.from_program) reply = record.bytes;
  }
  return reply;
}

::testing::AssertionResult ended_as(const Outcome& outcome, Endings endings, const std::string& what) {
  if (outcome.ended != Ended::foreign && outcome.ended != Ended::unexpected && endings.allows(outcome.ended)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << what << " ended " << name_of(outcome.ended) << ": " << outcome.detail;
}

/// Within the bound by its own time: the time its thread waited for a CPU is the machine's.
::testing::AssertionResult in_time(const Timed& done, milliseconds bound, const std::string& what) {
  if (done.own_time() <= bound) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " took " << ms(done.took()) << " ms (" << ms(done.waited)
                                       << " ms of it waiting for a CPU), more than " << bound.count() << " ms";
}

/// The traffic since a point, a line per record: its time from there, its direction, its bytes
/// (printable ones as they are, the others in hex); a held reply says when it came.
std::string render(const std::vector<FaultProxy::Record>& records, Clock::time_point since) {
  std::ostringstream text;
  for (const auto& record : records) {
    if (record.time < since) continue;
    text << ms(record.time - since) << " ms " << (record.from_program ? "> " : "< ");
    if (record.held_since) text << "(held since " << ms(*record.held_since - since) << " ms) ";
    for (const char c : record.bytes) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
        text << c;
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", byte);
        text << hex;
      }
    }
    text << '\n';
  }
  return text.str();
}

/// What the proxy saw during one attempt of a row, against what the row planned: a reply late by
/// late_by time-outs after its request, and otherwise a device that answers each request within
/// the time-out. Where the machine broke that plan (a thread not scheduled, the reply sent later
/// than it was due), a failed check is explained and the row runs again.
class Witness {
 public:
  Witness(Link& link, double late_by)
      : link(link), late_by(late_by), since(Clock::now()), held_from(link.proxy().held_replies().size()) {}

  /// A reply held back for this row that went on (or has not gone by now) later than planned.
  std::optional<std::string> late_reply_off_plan() const {
    const auto now = Clock::now();
    for (const auto& held : held_replies()) {
      if (auto why = off_plan(held, now)) return why;
    }
    return std::nullopt;
  }

  /// Whether an exchange's request reached the proxy: taken at its failing check, before anything
  /// else is sent (a request the proxy relays late is waited for a while).
  struct Sent {
    bool requested = true;
    /// The first request the proxy relayed after the exchange ended, when none came while it ran.
    std::optional<Clock::time_point> relayed_after = std::nullopt;
  };
  Sent sent_of(const Timed& done) const {
    const auto relayed = [&] {
      const auto now = link.proxy().traffic();
      return std::any_of(now.begin(), now.end(), [&](const FaultProxy::Record& record) {
        return record.from_program && record.time >= done.start;
      });
    };
    if (!relayed()) wait_for(relayed, link.timeout() + link.margin());
    Sent sent{false};
    for (const auto& record : link.proxy().traffic()) {
      if (!record.from_program || record.time < done.start) continue;
      if (record.time <= done.end) {
        sent.requested = true;
        sent.relayed_after.reset();
        break;
      }
      if (!sent.relayed_after) sent.relayed_after = record.time;
    }
    return sent;
  }

  /// For an exchange that should have got its own reply: a reply of the device to one of its
  /// requests reached the program later than the time-out allowed (the time its thread waited for
  /// a CPU taken off: that long it could not read), counted from the exchange's start for its
  /// first request. With with_held, a held reply counts as the device's (one planned within the
  /// time-out).
  std::optional<std::string> device_late(const Timed& done, bool with_held = false) const {
    const auto records = link.proxy().traffic();
    const auto allowed = std::chrono::duration_cast<Clock::duration>(link.timeout()) - done.waited;
    bool first = true;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!records[i].from_program || records[i].time < done.start || records[i].time > done.end) continue;
      // The request's chunks, then the device's reply to it, until the next request.
      const auto base = first ? done.start : records[i].time;
      first = false;
      while (i + 1 < records.size() && records[i + 1].from_program) ++i;
      std::optional<Clock::time_point> reply_end;
      std::size_t j = i + 1;
      for (; j < records.size() && !records[j].from_program; ++j) {
        if (with_held || !records[j].held_since) reply_end = records[j].written.value_or(records[j].time);
      }
      if (reply_end && *reply_end - base > allowed) {
        std::ostringstream why;
        why << "the device's reply reached the program " << ms(*reply_end - base) << " ms after "
            << (base == done.start ? "the exchange began" : "its request") << ", beyond the "
            << link.timeout().count() << " ms time-out (" << ms(done.waited)
            << " ms of the exchange waiting for a CPU)";
        return why.str();
      }
      i = j - 1;
    }
    return std::nullopt;
  }

  /// For an exchange that failed where it should have got its own value: nothing of it reached
  /// the device while it ran (the proxy relayed its request only after its end, or its thread
  /// waited for a CPU for nearly all of its time-out), or the device's reply came later than the
  /// time-out allowed. Either makes a link fail, never take a value, and explains no exception
  /// of another kind.
  std::optional<std::string> failed_off_plan(const Timed& done, const Sent& sent, bool with_held = false) const {
    const Ended ended = done.outcome.ended;
    if (ended == Ended::own || ended == Ended::foreign || ended == Ended::unexpected) return std::nullopt;
    if (!sent.requested && sent.relayed_after) {
      return "the exchange's request reached the proxy only " + std::to_string(ms(*sent.relayed_after - done.end)) +
             " ms after the exchange ended";
    }
    if (!sent.requested && done.waited + link.timeout() / 10 >= link.timeout()) {
      return "the exchange waited " + std::to_string(ms(done.waited)) + " ms of its " +
             std::to_string(link.timeout().count()) + " ms time-out for a CPU and sent nothing";
    }
    return device_late(done, with_held);
  }
  /// failed_off_plan, judged later: what only its failing check can see is taken now.
  std::function<std::optional<std::string>()> failed_later(const Timed& done) const {
    return [this, done, sent = sent_of(done)] { return failed_off_plan(done, sent); };
  }
  /// faulted_off_plan, judged later.
  std::function<std::optional<std::string>()> faulted_later(const Timed& done, double planned_late_by) const {
    return [this, done, sent = sent_of(done), planned_late_by] { return faulted_off_plan(done, sent, planned_late_by); };
  }

  /// For an exchange that took a value of another request, from the whole record of the attempt:
  /// only where a line that keeps to its rule would have taken that value too.
  ///   - A late reply it met was the first reply after the request it met (a line never takes a
  ///     later copy; a request waiting unread at the proxy when the late reply went on went before
  ///     it), and the device's own reply followed it later than the line's quiet gap, the
  ///     device beginning it later than that after its request (or never): the line could not
  ///     tell the late one by the quiet after it.
  ///   - Or that late reply went on after the time-out and the line's doubt bound: in step again,
  ///     the line takes a whole reply as it comes.
  ///   - Without a late reply of the row by then: a device that answered off its plan earlier in
  ///     the attempt (a reply begun beyond the quiet gap, so that the link's retries ran ahead).
  std::optional<std::string> foreign_explained(const Timed& done) const {
    const auto records = link.proxy().traffic();
    const auto held_by_end = std::any_of(records.begin(), records.end(), [&](const FaultProxy::Record& record) {
      return record.held_since && record.time >= since && record.time <= done.end;
    });
    if (!held_by_end) {
      if (auto why = reply_begun_late(since, done.end)) return why;
      return relayed_late(since, done.end);
    }
    const auto device_own = [](const FaultProxy::Record& record) {
      return !record.from_program && !record.held_since && !record.unasked;
    };
    const std::optional<milliseconds> gap = link.quiet_gap();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!records[i].held_since || records[i].time < done.start || records[i].time > done.end) continue;
      // The late reply's chunks: i up to end.
      std::size_t end = i + 1;
      while (end < records.size() && records[end].held_since) ++end;
      const auto late_at = records[i].time;
      const auto late_end = records[end - 1].time;
      // The request it met: the exchange's last before it, else its first after it.
      std::optional<std::size_t> request;
      bool first = true;
      for (std::size_t j = i; j-- > 0 && records[j].time >= done.start;) {
        if (records[j].from_program) {
          request = j;
          break;
        }
        if (device_own(records[j])) first = false;
      }
      if (!request) {
        first = true;
        for (std::size_t j = end; j < records.size() && records[j].time <= done.end && !request; ++j) {
          if (records[j].from_program) request = j;
        }
      }
      const std::size_t from = std::max(request.value_or(i), end - 1) + 1;
      const Clock::time_point arrived = *records[i].held_since;
      // A request the proxy read only after the late reply had gone on, though it was waiting
      // then: it went before, at the latest when the late reply did.
      const bool unread_before = request && *request > i && records[i].behind_unread_request;
      i = end - 1;
      if (!request || !first) continue;
      const auto requested = unread_before ? late_at : records[*request].time;
      std::optional<Clock::time_point> own;
      for (std::size_t j = from; j < records.size() && !own; ++j) {
        if (device_own(records[j])) own = records[j].time;
      }
      if (gap && (!own || (*own - late_end > *gap && *own - requested > *gap))) {
        std::ostringstream why;
        why << "the late reply came first after the request it met, and the device's own reply ";
        if (own) {
          why << "followed it after " << ms(*own - late_end) << " ms, begun " << ms(*own - requested)
              << " ms after its request,";
        } else {
          why << "never came,";
        }
        why << " not within the line's quiet gap of " << gap->count() << " ms";
        return why.str();
      }
      // The held reply these bytes are of: the last that the device began by then.
      std::optional<FaultProxy::HeldReply> of;
      for (const auto& held : link.proxy().held_replies()) {
        if (held.arrived <= arrived) of = held;
      }
      const auto bound = std::chrono::duration_cast<Clock::duration>(link.timeout() + link.doubt_bound());
      if (of && late_at - of->requested > bound) {
        return "the late reply came first after the request it met, " + std::to_string(ms(late_at - of->requested)) +
               " ms after its own request: beyond the time-out and the line's doubt bound of " +
               std::to_string(link.doubt_bound().count()) + " ms, when the line is in step again";
      }
    }
    return std::nullopt;
  }

  /// A reply of the device that began later than the line's quiet gap after its request: a link
  /// that tells a late reply by the quiet after it then meets the replies off their plan.
  std::optional<std::string> reply_begun_late(Clock::time_point from, Clock::time_point to) const {
    const std::optional<milliseconds> gap = link.quiet_gap();
    if (!gap) return std::nullopt;
    const auto records = link.proxy().traffic();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!records[i].from_program || records[i].time < from || records[i].time > to) continue;
      std::size_t j = i + 1;
      while (j < records.size() && records[j].from_program) ++j;
      i = j - 1;
      const auto requested = records[j - 1].time;
      // Bytes the proxy sent behind the request are not the device's.
      while (j < records.size() && records[j].unasked) ++j;
      if (j == records.size() || records[j].from_program || records[j].held_since) continue;
      const auto began = records[j].time - requested;
      if (began > *gap) {
        return "the device began a reply " + std::to_string(ms(began)) + " ms after its request, beyond the line's " +
               "quiet gap of " + std::to_string(gap->count()) + " ms";
      }
    }
    return std::nullopt;
  }

  /// Device bytes of the requests from from to to that the proxy passed on to the program later
  /// than the line's quiet gap after it had them: the line then meets the replies off their plan.
  std::optional<std::string> relayed_late(Clock::time_point from, Clock::time_point to) const {
    const std::optional<milliseconds> gap = link.quiet_gap();
    if (!gap) return std::nullopt;
    for (const auto& record : link.proxy().traffic()) {
      if (record.from_program || record.held_since || record.unasked || !record.written || record.time < from ||
          record.time > to) {
        continue;
      }
      if (*record.written - record.time > *gap) {
        return "the proxy passed bytes of the device on " + std::to_string(ms(*record.written - record.time)) +
               " ms after it had them, beyond the line's quiet gap of " + std::to_string(gap->count()) + " ms";
      }
    }
    return std::nullopt;
  }

  /// For the faulted exchange that ended otherwise than planned, from the whole record:
  ///   - a failure, with a reply planned within the time-out: that reply went on later than
  ///     planned, or reached the program later than the time-out allowed;
  ///   - a failure without a late reply planned: a reply that reached the program later than the
  ///     time-out allowed;
  ///   - a value of another request, as foreign_explained.
  /// A late reply off its plan explains no value taken and no other exception; nothing explains
  /// its own value taken from a reply planned beyond the time-out (a read takes only what came by
  /// its deadline, however late its thread runs).
  std::optional<std::string> faulted_off_plan(const Timed& done, const Sent& sent, double planned_late_by) const {
    const Ended ended = done.outcome.ended;
    if (ended == Ended::foreign) return foreign_explained(done);
    if (ended != Ended::own) {
      if (planned_late_by > 0.0 && planned_late_by < 1.0) {
        if (auto why = late_reply_off_plan()) return why;
        return failed_off_plan(done, sent, true);
      }
      if (planned_late_by <= 0.0) return failed_off_plan(done, sent);
    }
    return std::nullopt;
  }

  /// A pass in which the machine made a sound link fail an exchange: a reply of the device later
  /// than the time-out allowed, device bytes the proxy passed on later than the quiet gap after
  /// it had them, or a late reply of the row that went on off its plan during it.
  std::optional<std::string> pass_off_plan(const Timed& pass) const {
    if (auto why = device_late(pass)) return why;
    if (auto why = relayed_late(pass.start, pass.end)) return why;
    const auto now = Clock::now();
    for (const auto& held : held_replies()) {
      if (!held.sent || *held.sent < pass.start || *held.sent > pass.end) continue;
      if (auto why = off_plan(held, now)) return why;
    }
    return std::nullopt;
  }

  /// In the pass, a second reply of the device to one request that began within the line's
  /// quiet gap (and the time the pass's thread waited for a CPU) after the first ended: the
  /// line's pause after the first then meets it.
  std::optional<std::string> second_reply_in_pause(const Timed& pass) const {
    const std::optional<milliseconds> gap = link.quiet_gap();
    if (!gap) return std::nullopt;
    const auto split = link.proxy().reply_gap();
    const auto records = link.proxy().traffic();
    for (std::size_t i = 1; i < records.size(); ++i) {
      const auto& first = records[i - 1];
      const auto& second = records[i];
      if (first.from_program || second.from_program || first.time < pass.start || second.time > pass.end) continue;
      // From when the program had the first to when the proxy had the second.
      const auto apart = second.time - first.written.value_or(first.time);
      if (second.time - first.time < split || apart > *gap + pass.waited) continue;
      return "a second reply began " + std::to_string(ms(apart)) + " ms after the first, within the line's quiet gap of " +
             std::to_string(gap->count()) + " ms and the " + std::to_string(ms(pass.waited)) +
             " ms the pass waited for a CPU";
    }
    return std::nullopt;
  }

  /// A late reply of the row that waited for a request went on behind one of this exchange's.
  bool met_by_late_reply(const Timed& done) const {
    const auto held = held_replies();
    return std::any_of(held.begin(), held.end(), [&](const FaultProxy::HeldReply& h) {
      return h.meets_request && h.sent && *h.sent >= done.start && *h.sent <= done.end;
    });
  }

  /// Every reply held back for this row has gone on or will never go.
  bool late_replies_done() const {
    const auto held = held_replies();
    return std::all_of(held.begin(), held.end(), [](const FaultProxy::HeldReply& h) { return h.done(); });
  }
  /// Every reply held back for this row has gone on, the link's slack ago, or will never go.
  bool late_replies_gone_by() const {
    const auto now = Clock::now();
    for (const auto& held : held_replies()) {
      if (!held.done() || (held.sent && now < *held.sent + link.late_reply_slack())) return false;
    }
    return true;
  }

  /// Until the device has answered what was asked last (waited for up to the time-out and the
  /// margin), and no traffic came for a time-out.
  void await_quiet() const {
    wait_for(
        [&] {
          const auto records = link.proxy().traffic();
          return records.empty() || !records.back().from_program;
        },
        link.timeout() + link.margin());
    std::size_t seen = link.proxy().traffic().size();
    auto changed = Clock::now();
    wait_for(
        [&] {
          const std::size_t now_seen = link.proxy().traffic().size();
          if (now_seen != seen) {
            seen = now_seen;
            changed = Clock::now();
          }
          return Clock::now() - changed >= link.timeout();
        },
        link.timeout() + link.margin() + 5s);
  }

  /// The traffic of the attempt, for a failure's message.
  std::string traffic() const {
    std::string own = link.traffic();
    std::string text = own.empty() ? render(link.proxy().traffic(), since) : own;
    const std::string others = link.proxy().other_openers();
    if (!others.empty()) text += "other processes that have the line open:\n" + others;
    return text;
  }

  Clock::time_point start() const { return since; }

 private:
  std::vector<FaultProxy::HeldReply> held_replies() const {
    auto held = link.proxy().held_replies();
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(std::min(held_from, held.size())));
    return held;
  }
  /// Whether the held reply went on (or has not gone by now) later than planned, and how.
  std::optional<std::string> off_plan(const FaultProxy::HeldReply& held, Clock::time_point now) const {
    if (held.dropped) return std::nullopt;
    // One that waits for a request is judged by when it was free to go.
    const auto went = held.meets_request ? held.ready.value_or(now) : held.sent.value_or(now);
    const auto planned = times(link.timeout(), late_by);
    if (went - held.requested - planned <= tolerance()) return std::nullopt;
    std::ostringstream why;
    if (held.meets_request && held.ready) {
      why << "the late reply was free to go " << ms(went - held.requested) << " ms after its request";
    } else if (held.sent) {
      why << "the late reply went on " << ms(went - held.requested) << " ms after its request";
    } else {
      why << "the late reply was still held " << ms(went - held.requested) << " ms after its request";
    }
    why << ", planned " << ms(planned) << " ms (up to " << ms(tolerance()) << " ms later): the device began it after "
        << ms(held.arrived - held.requested) << " ms, ";
    if (held.sent || held.ready) {
      why << "the proxy let it go " << ms(went - held.due) << " ms after it was due";
    } else {
      why << "it is due " << ms(held.due - held.requested) << " ms after the request";
    }
    return why.str();
  }
  /// How much later than planned a late reply may go on: within the time-out for a reply planned
  /// within it, else the link's slack.
  Clock::duration tolerance() const {
    if (late_by < 1.0) return times(link.timeout(), (1.0 - late_by) / 2);
    return link.late_reply_slack();
  }

  Link& link;
  double late_by;
  Clock::time_point since;
  std::size_t held_from;
};

/// One attempt of a row: its checks, the failures of the row's own code captured with them, and
/// whether every failure has an explanation in what the machine did. The explanations are judged
/// once the attempt has ended, from the proxy's whole record of it.
class Attempt {
 public:
  explicit Attempt(Link& link, double late_by) : witness(link, late_by) {}

  /// What the machine did that explains a failure, if anything.
  using Explanation = std::function<std::optional<std::string>()>;

  /// A check; false (reported, the attempt then ends) when it failed. Its explanation, judged
  /// later, must hold no reference to what does not outlast the attempt.
  bool check(const ::testing::AssertionResult& result, Explanation why = nullptr, bool with_traffic = false) {
    if (result) return true;
    ADD_FAILURE() << result.message() << (with_traffic ? "\n" + witness.traffic() : std::string());
    pending.push_back(std::move(why));
    return false;
  }
  /// A failed check with nothing to explain it.
  void fail(const std::string& message) { ADD_FAILURE() << message; }
  /// A check judged once the attempt has ended, from the whole record: what it returns is a
  /// failure with nothing to explain it.
  void check_after(Explanation failure) { deferred.push_back(std::move(failure)); }

  /// Judges the deferred checks and the explanations, once the device has answered what was
  /// still asked.
  void judge() {
    if (pending.empty() && deferred.empty()) return;
    witness.await_quiet();
    for (const auto& failure : deferred) {
      if (const std::optional<std::string> message = failure()) ADD_FAILURE() << *message;
    }
    for (const auto& why : pending) {
      if (const std::optional<std::string> reason = why ? why() : std::nullopt) {
        ++explained;
        reasons.push_back(*reason);
      }
    }
  }

  Witness witness;
  int explained = 0;
  std::vector<std::string> reasons;

 private:
  std::vector<Explanation> pending;
  std::vector<Explanation> deferred;
};

/// Of the row that ended last: the attempts the machine took off their plan.
std::atomic<int> off_plan_attempts{0};

/// Runs attempts of a row until one passes, fails without an explanation, or the attempts run
/// out; reports the failures of the last (with the reasons of those before it). body returns the
/// reasons and failures, and whether the row can run again (a device gone cannot, unless it
/// failed before its fault).
template <typename Body>
void attempts(const std::string& name, Body body) {
  std::vector<std::string> disturbed;
  for (int n = 1;; ++n) {
    off_plan_attempts = n - 1;
    ::testing::TestPartResultArray results;
    int explained = 0;
    std::vector<std::string> reasons;
    bool again = true;
    {
      ::testing::ScopedFakeTestPartResultReporter capture(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
      body(explained, reasons, again);
    }
    const bool all_explained = results.size() > 0 && explained == results.size();
    if (!disturbed.empty() && !all_explained) {
      std::cout << "[ re-run   ] " << name << ": " << disturbed.back() << std::endl;
    }
    if (results.size() == 0) return;
    if (all_explained && again && n < ATTEMPTS) {
      for (const auto& reason : reasons) disturbed.push_back("attempt " + std::to_string(n) + ": " + reason);
      continue;
    }
    for (int i = 0; i < results.size(); ++i) {
      const ::testing::TestPartResult& result = results.GetTestPartResult(i);
      // The message holds the trace of its place; the row's own is added again here.
      std::string message = result.message();
      const auto trace = message.find("\nGoogle Test trace:");
      if (trace != std::string::npos) message.resize(trace);
      GTEST_MESSAGE_AT_(result.file_name() == nullptr ? "unknown file" : result.file_name(),
                        result.line_number() < 0 ? 0 : result.line_number(), message.c_str(), result.type());
    }
    if (all_explained) {
      off_plan_attempts = n;
      for (const auto& reason : reasons) disturbed.push_back("attempt " + std::to_string(n) + ": " + reason);
      std::string note = "the planned fault did not happen as planned in any of " + std::to_string(n) + " attempts";
      for (const auto& reason : disturbed) note += "\n  " + reason;
      ADD_FAILURE() << note;
    }
    return;
  }
}

/// Runs the faulted exchange (or pass): its fault armed before it, or (in_the_middle) once its
/// first request has left, the reply held back till then. One that never ends is freed by
/// clearing the proxy.
Timed faulted_run(Link& link, const std::function<void(Link&)>& arm, bool in_the_middle, milliseconds bound,
                  const std::function<Outcome()>& run) {
  std::size_t before = 0;
  if (in_the_middle) {
    link.hold_reply();
    before = link.requests();
  } else {
    arm(link);
  }
  auto pending = std::async(std::launch::async, [&] { return timed(link, run); });
  if (in_the_middle) {
    EXPECT_TRUE(wait_for([&] { return link.requests() > before; }, 5s)) << "no request left";
    arm(link);
  }
  if (pending.wait_for(bound + 5s) != std::future_status::ready) {
    ADD_FAILURE() << "the faulted exchange does not end";
    link.proxy().clear();
  }
  return pending.get();
}

void undo(Link& link, const std::function<void(Link&)>& undo_fault) {
  if (undo_fault) {
    undo_fault(link);
  } else {
    link.proxy().clear();
  }
}

/// After an attempt: the fault undone (unless it was), and every late reply of it gone by.
void settle(Link& link, const Witness& witness, const std::function<void(Link&)>& undo_fault, bool& undone) {
  if (!undone) undo(link, undo_fault);
  undone = true;
  wait_for([&] { return witness.late_replies_gone_by(); }, 20s + link.late_reply_slack());
}

/// Every thread of this process at the timing priority: the simulators, proxies and devices a
/// family made before its first row.
void raise_every_thread() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] != '.') {
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(std::atoi(task->d_name)), TimingPriority::NICE);
    }
  }
  ::closedir(tasks);
}

/// One attempt of a link row.
Faulted link_attempt(Link& link, const Row& row, Attempt& attempt, bool& undone) {
  const milliseconds bound = link.deadline() + link.margin();
  Witness& witness = attempt.witness;
  const auto exchange = [&](Stage stage) { return timed(link, [&] { return link.exchange(stage); }); };
  /// An exchange that must get its own value.
  const auto own = [&](const Timed& done, const std::string& what) {
    if (done.outcome.ended == Ended::foreign) {
      return attempt.check(ended_as(done.outcome, Ended::own, what),
                           [&witness, done] { return witness.foreign_explained(done); }, true);
    }
    // A failure says how long the exchange took and how much of that its thread waited for a CPU.
    ::testing::AssertionResult ended = ended_as(done.outcome, Ended::own, what);
    if (!ended) ended << " (after " << ms(done.took()) << " ms, " << ms(done.waited) << " ms of it waiting for a CPU)";
    return attempt.check(ended, done.outcome.ended == Ended::own ? nullptr : witness.failed_later(done), true) &&
           attempt.check(in_time(done, bound, what));
  };

  const Timed first = exchange(Stage::before);
  Faulted result{first.outcome, first.took()};
  if (!own(first, "the exchange before the fault")) return result;
  link.reply = last_reply(link.proxy());

  undone = false;
  const Timed faulted =
      faulted_run(link, row.arm, row.during, bound, [&] { return link.exchange(Stage::faulted); });
  result = {faulted.outcome, faulted.took()};
  if (!attempt.check(in_time(faulted, bound, "the faulted exchange"))) return result;
  const auto faulted_ending = ended_as(faulted.outcome, row.ends, "the faulted exchange");
  if (!attempt.check(faulted_ending, faulted_ending ? nullptr : witness.faulted_later(faulted, row.late_by), true)) {
    return result;
  }

  if (row.gone) {
    for (int i = 1; i <= EXCHANGES_AFTER; ++i) {
      const Timed next = exchange(Stage::after);
      const std::string what = "exchange " + std::to_string(i) + " after the device went";
      if (!attempt.check(in_time(next, bound, what))) return result;
      if (next.outcome.ended == Ended::own) {
        attempt.fail(what + " ended own: " + next.outcome.detail);
        return result;
      }
      if (!attempt.check(ended_as(next.outcome, row.ends, what))) return result;
    }
    return result;
  }
  undo(link, row.undo);
  undone = true;
  link.next_values();

  // Until a late reply has certainly gone by, no exchange takes it; one that came after the
  // time-out may make exchanges meanwhile fail. The first exchange that goes wrong ends the case.
  const bool after_timeout = row.late_by > 1.0;
  const auto late_until = witness.start() + times(link.timeout(), row.late_by) + link.late_reply_slack();
  const auto give_up = witness.start() + times(link.timeout(), row.late_by) + 10 * bound;
  std::vector<Timed> failed;
  // A reply the proxy holds past its time is waited for too (the attempt is then off plan).
  const auto late_reply_pending = [&] {
    if (row.late_by <= 0.0) return false;
    const std::optional<bool> sent = link.late_reply_sent();
    const bool held = sent.has_value() ? !*sent : !witness.late_replies_gone_by();
    return Clock::now() < late_until || (held && Clock::now() < give_up);
  };
  while (late_reply_pending()) {
    const Timed next = exchange(Stage::while_late);
    if (!attempt.check(in_time(next, bound, "an exchange while the reply is late"))) return result;
    const bool failure = next.outcome.ended != Ended::own && next.outcome.ended != Ended::foreign &&
                         next.outcome.ended != Ended::unexpected;
    // The exchange that a late reply went into refuses it: it may fail as the faulted one may.
    if (failure && witness.met_by_late_reply(next) &&
        (link.failing_while_late().allows(next.outcome.ended) || row.ends.allows(next.outcome.ended))) {
      continue;
    }
    const bool may_fail = after_timeout && failure && link.failing_while_late().allows(next.outcome.ended);
    if (may_fail) {
      failed.push_back(next);
      continue;
    }
    if (!own(next, "an exchange while the reply is late")) return result;
  }
  if (row.late_by > 0.0 && link.late_reply_sent().has_value()) {
    if (!wait_for([&] { return link.late_reply_sent().value_or(true); }, 5s)) {
      attempt.fail("the late reply never went");
      return result;
    }
  }
  if (row.late_by > 0.0 && !witness.late_replies_done()) {
    attempt.check(::testing::AssertionFailure() << "the late reply never went",
                  [&witness] { return witness.late_reply_off_plan(); });
    return result;
  }
  if (const std::optional<int> allowed = link.failures_while_late()) {
    // One the device answered too late for is not the link's: judged from the whole record.
    attempt.check_after([&witness, failed, allowed = *allowed]() -> std::optional<std::string> {
      const auto failures = std::count_if(failed.begin(), failed.end(), [&](const Timed& done) {
        return !witness.device_late(done);
      });
      if (failures <= allowed) return std::nullopt;
      return "exchanges that failed while the reply was late: " + std::to_string(failures) + ", more than " +
             std::to_string(allowed) + "\n" + witness.traffic();
    });
  }
  for (int i = 1; i <= EXCHANGES_AFTER; ++i) {
    if (!own(exchange(Stage::after), "exchange " + std::to_string(i) + " after the fault")) break;
  }
  return result;
}

}  // namespace

Link::Link() { (void)TimingPriority{}; }

Clock::duration Link::cpu_wait() const { return run_queue_wait(); }

Clock::duration Link::stall_time() const { return stalled(); }

const char* name_of(Ended ended) {
  switch (ended) {
    case Ended::own: return "own";
    case Ended::failed: return "failed";
    case Ended::bad_value: return "bad value";
    case Ended::lost: return "lost";
    case Ended::foreign: return "foreign";
    case Ended::unexpected: return "unexpected";
  }
  return "?";
}

Outcome counted(double value, std::size_t before, std::size_t after) {
  std::string detail = std::to_string(value);
  if (value > static_cast<double>(before) && value <= static_cast<double>(after)) return {Ended::own, detail};
  return {Ended::foreign, detail + " answers none of the requests " + std::to_string(before + 1) + " to " +
                              std::to_string(after)};
}

Faulted run_case(Link& link, const Row& row) {
  raise_every_thread();
  SCOPED_TRACE(row.name);
  Faulted result{{Ended::unexpected, "not run"}, {}};
  attempts(row.name, [&](int& explained, std::vector<std::string>& reasons, bool& again) {
    Attempt attempt(link, row.late_by);
    bool undone = true;
    result = link_attempt(link, row, attempt, undone);
    if (!row.gone) settle(link, attempt.witness, row.undo, undone);
    attempt.judge();
    explained = attempt.explained;
    reasons = attempt.reasons;
    again = !row.gone || undone;
  });
  return result;
}

void exchange_until_in_step(Link& link, Clock::time_point doubted, Endings failures, milliseconds deadline) {
  const auto give_up = Clock::now() + deadline;
  while (Clock::now() < doubted + link.doubt_bound()) {
    if (Clock::now() >= give_up) {
      ADD_FAILURE() << "the line was not in step within " << deadline.count() << " ms";
      return;
    }
    const Outcome outcome = link.exchange(Stage::before);
    if (outcome.ended == Ended::own) continue;
    if (!failures.allows(outcome.ended)) {
      ADD_FAILURE() << "an exchange while waiting for the line to be in step ended " << name_of(outcome.ended) << ": "
                    << outcome.detail;
      return;
    }
    doubted = Clock::now();
  }
}

void run_table(Link& link, const std::vector<Row>& rows) {
  for (const Row& row : rows) run_case(link, row);
}

std::vector<Row> late_rows(Endings half, Endings later, std::vector<Row> then) {
  std::vector<Row> rows = {
      {"late by 0.5 time-outs", late(0.5), half, 0.5},
      {"late by 1.5 time-outs", late(1.5), later, 1.5},
      {"late by 3 time-outs", late(3), later, 3},
      {"late by 10 time-outs", late(10), later, 10},
  };
  rows.insert(rows.end(), then.begin(), then.end());
  return rows;
}

std::function<void(Link&)> late(double factor) {
  return [factor](Link& link) {
    link.proxy().delay_next(std::chrono::duration_cast<milliseconds>(times(link.timeout(), factor)));
  };
}

std::function<void(Link&)> late_into_exchange(double factor) {
  return [factor](Link& link) {
    link.proxy().hold_next_for_request(std::chrono::duration_cast<milliseconds>(times(link.timeout(), factor)));
  };
}

Row short_of_bound(const Link& link, Endings later) {
  const double factor = static_cast<double>(link.doubt_bound().count()) / static_cast<double>(link.timeout().count()) - 1.0;
  char name[96];
  std::snprintf(name, sizeof name, "late by %.4g time-outs, one short of the doubt bound, into an exchange", factor);
  return {name, late_into_exchange(factor), later, factor};
}

std::function<void(Link&)> behind_next_request(std::string bytes) {
  return [bytes = std::move(bytes)](Link& link) { link.proxy().send_behind_next_request(bytes); };
}

std::function<void(Link&)> stray_then_foreign(std::string stray, std::string foreign) {
  const auto before = unasked(std::move(stray));
  const auto behind = behind_next_request(std::move(foreign));
  return [before, behind](Link& link) {
    before(link);
    behind(link);
  };
}

std::function<void(Link&)> silent() {
  return [](Link& link) { link.proxy().set_silent(true); };
}

std::function<void(Link&)> noise(std::string bytes, milliseconds period) {
  return [bytes = std::move(bytes), period](Link& link) { link.proxy().start_noise(bytes, period); };
}

std::function<void(Link&)> cut(std::size_t bytes) {
  return [bytes](Link& link) { link.proxy().cut_next(bytes); };
}

std::function<void(Link&)> cut_half() {
  return [](Link& link) { link.proxy().cut_next(link.reply.size() / 2); };
}

std::function<void(Link&)> corrupt(std::size_t index, std::uint8_t mask) {
  return [index, mask](Link& link) { link.proxy().corrupt_next(index, mask); };
}

std::function<void(Link&)> replace(std::string bytes) {
  return [bytes = std::move(bytes)](Link& link) { link.proxy().replace_next(bytes); };
}

std::function<void(Link&)> unasked(std::string bytes) {
  return [bytes = std::move(bytes)](Link& link) {
    FaultProxy& proxy = link.proxy();
    // The same bytes may have gone before (an earlier row's): only a copy sent from now counts.
    const auto copies = [&] {
      const auto records = proxy.traffic();
      return std::count_if(records.begin(), records.end(), [&](const FaultProxy::Record& record) {
        return !record.from_program && record.bytes == bytes;
      });
    };
    const auto before = copies();
    proxy.start_noise(bytes, milliseconds(20));
    const bool sent = wait_for([&] { return copies() > before; });
    proxy.stop_noise();
    EXPECT_TRUE(sent) << "the unasked reply never went";
  };
}

std::function<void(Link&)> unplug() {
  return [](Link& link) { link.proxy().unplug(); };
}

namespace {

/// Every item good with its own value; the values into last_good.
::testing::AssertionResult all_own(const std::vector<Item>& items, std::vector<double>* last_good = nullptr) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Sample sample = items[i].read();
    if (sample.quality != Quality::good) {
      return ::testing::AssertionFailure() << items[i].name << " is not good (" << sample.value << ")";
    }
    if (!items[i].own(sample.value)) {
      return ::testing::AssertionFailure() << items[i].name << " is good with " << sample.value
                                           << ", a value the device did not send";
    }
    if (last_good != nullptr) (*last_good)[i] = sample.value;
  }
  return ::testing::AssertionSuccess();
}

/// Under the fault: an item is bad or uncertain with the last good value, or (only while the
/// items have not all gone bad yet) good with its own value. Counts the items that are not good.
::testing::AssertionResult under_fault(const std::vector<Item>& items, const std::vector<double>& last_good,
                                       bool may_be_good, std::size_t& not_good) {
  not_good = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Sample sample = items[i].read();
    if (std::isnan(sample.value)) return ::testing::AssertionFailure() << items[i].name << " holds NaN";
    if (sample.quality == Quality::good) {
      if (!may_be_good) return ::testing::AssertionFailure() << items[i].name << " is good under the fault";
      if (!items[i].own(sample.value)) {
        return ::testing::AssertionFailure() << items[i].name << " is good with " << sample.value
                                             << ", a value the device did not send";
      }
      continue;
    }
    ++not_good;
    if (sample.value != last_good[i]) {
      return ::testing::AssertionFailure() << items[i].name << " is not good with " << sample.value
                                           << " in place of its last good value " << last_good[i];
    }
  }
  return ::testing::AssertionSuccess();
}

/// One attempt of a service row.
void service_attempt(Service& service, const ServiceRow& row, Attempt& attempt, bool& undone) {
  Link& link = service.link();
  Witness& witness = attempt.witness;
  const milliseconds bound = service.pass_deadline();
  Timed last{};
  /// A pass that must run through in time.
  const auto through = [&](const std::string& what) {
    last = timed(link, [&] { return service.pass(); });
    return attempt.check(ended_as(last.outcome, Ended::own, what),
                         last.outcome.ended == Ended::own ? nullptr : witness.failed_later(last), true) &&
           attempt.check(in_time(last, bound, what));
  };
  /// A check of the values of the last pass: a value of another request may come of a late
  /// reply the machine sent later than planned.
  const auto values = [&](const ::testing::AssertionResult& result, const std::string& when) {
    if (result) return true;
    return attempt.check(::testing::AssertionFailure() << result.message() << " " << when,
                         [&witness, done = last] { return witness.foreign_explained(done); }, true);
  };

  service.next_values();
  if (!through("the pass before the fault")) return;
  std::vector<double> last_good(row.items.size());
  if (!values(all_own(row.items, &last_good), "before the fault")) return;
  if (!values(all_own(row.others), "before the fault")) return;
  const std::size_t warnings_before = service.warnings();

  int under = 0;
  undone = false;
  /// One pass under the fault: whether it ran through (and its checks held).
  bool failed = false;
  std::vector<Timed> faulted_passes;
  /// The warnings each of them logged.
  std::vector<std::size_t> pass_warnings;
  const auto faulted_pass = [&] {
    const bool arm = under++ == 0 || row.each_pass;
    service.next_values();
    const std::function<void(Link&)> arm_now = arm ? row.arm : [](Link&) {};
    const std::size_t warned_before = service.warnings();
    last = faulted_run(link, arm_now, row.during, bound, [&] { return service.pass(); });
    faulted_passes.push_back(last);
    pass_warnings.push_back(service.warnings() - warned_before);
    if (!attempt.check(in_time(last, bound, "a pass under the fault"))) {
      failed = true;
      return false;
    }
    const auto ending = ended_as(last.outcome, row.ends, "a pass under the fault");
    if (!attempt.check(ending, ending ? nullptr : witness.faulted_later(last, row.late_by), true)) {
      failed = true;
      return false;
    }
    if (last.outcome.ended != Ended::own) return false;
    if (!values(all_own(row.others), "under the fault")) {
      failed = true;
      return false;
    }
    return true;
  };

  if (row.during || row.gone) {
    faulted_pass();
    if (row.gone || failed) return;
  } else if (row.marks_bad) {
    // A cached reading may keep the items good for a while; then they go bad and stay so. A
    // pass begun while the cache held may have read from it, however long it took.
    std::size_t not_good = 0;
    bool all_bad = false;
    const auto cached_until = Clock::now() + row.cached;
    while (!all_bad) {
      if (!faulted_pass()) return;
      if (!values(under_fault(row.items, last_good, last.start < cached_until, not_good), "under the fault")) return;
      all_bad = not_good == row.items.size();
    }
    for (int i = 0; i < row.passes; ++i) {
      if (!faulted_pass()) {
        if (failed) return;
        break;
      }
      if (!values(under_fault(row.items, last_good, false, not_good), "pass " + std::to_string(i + 1) + " after they went bad")) {
        return;
      }
    }
    const std::size_t warned = service.warnings() - warnings_before;
    if (row.or_warnings && warned == *row.or_warnings && warned != row.warnings) {
      // The other count only where a pass shows the second reply meeting the line's pause.
      attempt.check_after([&witness, passes = faulted_passes, warned, planned = row.warnings,
                           log = service.log_lines()]() -> std::optional<std::string> {
        for (const Timed& pass : passes) {
          if (witness.second_reply_in_pause(pass)) return std::nullopt;
        }
        return "warnings while the fault lasts: " + std::to_string(warned) + ", not " + std::to_string(planned) +
               ", and no pass shows a second reply within the line's quiet gap of the first\n" + log + witness.traffic();
      });
    } else if (warned != row.warnings) {
      // A warning of another cause comes of an exchange the machine made fail: every warning
      // beyond the plan in a pass of its own that the machine took off its plan.
      attempt.check(::testing::AssertionFailure() << "warnings while the fault lasts: " << warned << ", not "
                                                  << row.warnings << "\n" << service.log_lines(),
                    [&witness, passes = faulted_passes, counts = pass_warnings, warned,
                     planned = row.warnings]() -> std::optional<std::string> {
                      if (warned < planned) return std::nullopt;
                      std::size_t on_plan = 0;
                      std::string why;
                      for (std::size_t i = 0; i < passes.size(); ++i) {
                        if (auto off = witness.pass_off_plan(passes[i])) {
                          why += (why.empty() ? "" : "; ") + std::string("pass ") + std::to_string(i + 1) + " (" +
                                 std::to_string(counts[i]) + " warnings): " + *off;
                        } else {
                          on_plan += counts[i];
                        }
                      }
                      if (why.empty() || on_plan > planned) return std::nullopt;
                      return "the warnings beyond the plan came in passes the machine took off its plan: " + why;
                    });
      return;
    }
  } else {
    const auto late_until = witness.start() + times(link.timeout(), row.late_by) + link.late_reply_slack();
    for (int i = 0; i < row.passes || Clock::now() < late_until; ++i) {
      if (!faulted_pass()) {
        if (failed) return;
        break;
      }
      if (!values(all_own(row.items), "under the fault")) return;
    }
  }

  undo(link, row.undo);
  undone = true;
  // Until the items are good with their own values again and a late reply has gone by (an item
  // may go bad again meanwhile, keeping the value it last had good); three passes after that
  // keep them so.
  const auto late_until = witness.start() + times(link.timeout(), row.late_by) + link.late_reply_slack();
  bool recovered = false;
  const auto give_up = Clock::now() + row.cached + times(link.timeout(), row.late_by) + 2 * bound;
  // A late reply the family holds back itself: gone by once a whole pass ran after it went.
  bool family_late_gone = row.late_by <= 0.0 || !link.late_reply_sent().has_value();
  while ((!recovered || Clock::now() < late_until || !witness.late_replies_gone_by() || !family_late_gone) &&
         Clock::now() < give_up) {
    const bool sent_before = link.late_reply_sent().value_or(true);
    if (sent_before) family_late_gone = true;
    service.next_values();
    if (!through("a pass after the fault")) return;
    if (!values(all_own(row.others), "after the fault")) return;
    std::size_t not_good = 0;
    if (!values(under_fault(row.items, last_good, true, not_good), "after the fault")) return;
    for (std::size_t i = 0; i < row.items.size(); ++i) {
      const Sample sample = row.items[i].read();
      if (sample.quality == Quality::good) last_good[i] = sample.value;
    }
    recovered = not_good == 0;
  }
  if (!recovered) {
    attempt.fail("the items are not good with their own values again");
    return;
  }
  for (int i = 1; i <= EXCHANGES_AFTER; ++i) {
    const std::string when = "pass " + std::to_string(i) + " after the recovery";
    service.next_values();
    if (!through(when)) return;
    if (!values(all_own(row.items), when) || !values(all_own(row.others), when)) return;
  }
}

}  // namespace

void run_service_case(Service& service, const ServiceRow& row) {
  raise_every_thread();
  SCOPED_TRACE(row.name);
  Link& link = service.link();
  attempts(row.name, [&](int& explained, std::vector<std::string>& reasons, bool& again) {
    Attempt attempt(link, row.late_by);
    bool undone = true;
    service_attempt(service, row, attempt, undone);
    if (!row.gone) settle(link, attempt.witness, row.undo, undone);
    attempt.judge();
    explained = attempt.explained;
    reasons = attempt.reasons;
    again = !row.gone || undone;
  });
}

int last_row_off_plan_attempts() { return off_plan_attempts; }

}  // namespace kx::testsupport::fault_matrix
