#pragma once

#include <cmath>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <spdlog/spdlog.h>

#include "kx/gateway/real_time_data.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::gateway {

/// Why a device gave no proper value: the exchange failed (no reply, a reply cut, corrupted or
/// late), or the reply held no proper value (a field of the wrong kind, a number out of range or
/// not finite, a member missing, a value the device itself marks as faulty).
enum class ReadingFault { communication, value };

struct ReadingFailure {
  explicit ReadingFailure(std::string cause, ReadingFault fault = ReadingFault::communication)
      : cause(std::move(cause)), fault(fault) {}

  std::string cause;
  ReadingFault fault;
};

/// A value read from a device, or why there is none. A library returns it for a reading that
/// can fail without failing the exchange, instead of a number that stands for the failure.
template <typename T>
class Reading {
 public:
  Reading(T value) : held(std::move(value)) {}
  Reading(ReadingFailure failure) : failure(std::move(failure)) {}
  static Reading failed(std::string cause, ReadingFault fault = ReadingFault::communication) {
    return Reading(ReadingFailure(std::move(cause), fault));
  }

  bool ok() const { return held.has_value(); }
  explicit operator bool() const { return ok(); }
  /// std::logic_error with the cause when there is no value.
  const T& value() const {
    if (!held) throw std::logic_error("no value read: " + failure->cause);
    return *held;
  }
  const T& operator*() const { return value(); }
  /// Only for a failed reading.
  const ReadingFailure& why() const {
    if (!failure) throw std::logic_error("the reading has a value");
    return *failure;
  }

  /// The value converted by f, or the same failure.
  template <typename F>
  auto map(F&& f) const -> Reading<std::decay_t<decltype(f(std::declval<const T&>()))>> {
    if (held) return f(*held);
    return *failure;
  }

 private:
  std::optional<T> held;
  std::optional<ReadingFailure> failure;
};

/// One reading: what read returns, or the failure that classify (std::exception_ptr to an
/// optional ReadingFailure) makes of the exception it throws; any other exception passes on.
template <typename Read, typename Classify>
auto read_with(Read&& read, Classify&& classify) -> Reading<std::decay_t<decltype(read())>> {
  try {
    return read();
  } catch (...) {
    if (std::optional<ReadingFailure> failure = classify(std::current_exception())) return *failure;
    throw;
  }
}

namespace reading_detail {
template <typename T>
std::optional<ReadingFailure> improper(const T& value) {
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value)) return ReadingFailure("not a finite number", ReadingFault::value);
  }
  (void)value;
  return std::nullopt;
}
}  // namespace reading_detail

/// Writes what a pass read into the model with its quality. A proper value (for a floating-point
/// type, a finite one) is stored with quality good, or the quality the caller gives; anything
/// else leaves the stored value and makes it bad: badLastKnownValue when the quantity was read
/// well before, otherwise badCommFailure for a failed exchange and badDeviceFailure for a reply
/// without a proper value. One warning per quantity and cause, so a lasting fault does not repeat
/// on every pass; a quantity read well again is forgotten. A real-time entry written through it
/// loses its value while the reading is bad, so that nothing stale or not a number goes out.
class ReadingWriter {
 public:
  using QUALITY = information_model::symbol_list::QUALITY;

  /// source: how the lines name the device ("incubator").
  ReadingWriter(std::shared_ptr<spdlog::logger> log, std::string source) : log(std::move(log)), source(std::move(source)) {}

  /// The quality of a quantity that could not be read now.
  QUALITY bad_quality(const std::string& quantity, ReadingFault fault) const {
    if (read_well.count(quantity) != 0) return QUALITY::badLastKnownValue;
    return fault == ReadingFault::communication ? QUALITY::badCommFailure : QUALITY::badDeviceFailure;
  }

  /// The reading into the variable; whether it was proper.
  template <typename T, typename V>
  bool write(const std::string& quantity, information_model::pattern::Var<V> variable, const Reading<T>& reading,
             QUALITY quality = QUALITY::good) {
    if (const std::optional<ReadingFailure> failure = failure_of(reading)) {
      fail(quantity, *failure, variable);
      return false;
    }
    variable.set(static_cast<V>(reading.value()));
    variable.set_quality(quality);
    good(quantity);
    return true;
  }

  /// The reading into the variable and, converted by to_entry, into the entry's value.
  template <typename T, typename V, typename ToEntry>
  bool write(const std::string& quantity, information_model::pattern::Var<V> variable, RealTimeDataEntry& entry,
             const Reading<T>& reading, ToEntry&& to_entry, QUALITY quality = QUALITY::good) {
    if (!write(quantity, variable, reading, quality)) {
      entry.value.reset();
      return false;
    }
    entry.set_value(to_entry(reading.value()));
    return true;
  }

  /// The same for the entry's set point: a bad reading withdraws it (the description changes).
  template <typename T, typename V, typename ToEntry>
  bool write_set_point(const std::string& quantity, information_model::pattern::Var<V> variable,
                       RealTimeDataEntry& entry, const Reading<T>& reading, ToEntry&& to_entry,
                       QUALITY quality = QUALITY::good) {
    if (!write(quantity, variable, reading, quality)) {
      if (entry.set_point) {
        entry.set_point.reset();
        entry.metadata_changed = true;
      }
      return false;
    }
    entry.set_set_point(to_entry(reading.value()));
    return true;
  }

  /// A reading that only a real-time entry shows: a proper one becomes its value (converted by
  /// to_entry), any other withdraws the value. Whether it was proper.
  template <typename T, typename ToEntry>
  bool write(const std::string& quantity, RealTimeDataEntry& entry, const Reading<T>& reading, ToEntry&& to_entry) {
    if (const std::optional<ReadingFailure> failure = failure_of(reading)) {
      entry.value.reset();
      bad(quantity, failure->cause);
      return false;
    }
    entry.set_value(to_entry(reading.value()));
    good(quantity);
    return true;
  }

  /// The quantity was read well and the variables' values stand (nothing was to be written): each
  /// gets the quality again, good or the one the reply implies.
  template <typename... Variables>
  void keep(const std::string& quantity, QUALITY quality, Variables&&... variables) {
    (variables.set_quality(quality), ...);
    good(quantity);
  }

  /// The variables of a quantity that the pass could not read: each keeps its value and gets the
  /// bad quality; the cause is warned once.
  template <typename... Variables>
  void fail(const std::string& quantity, const ReadingFailure& failure, Variables&&... variables) {
    const QUALITY quality = bad_quality(quantity, failure.fault);
    (variables.set_quality(quality), ...);
    bad(quantity, failure.cause);
  }

  /// Runs part, the pass's writes of one quantity. When it throws an exception that classify
  /// (std::exception_ptr to an optional ReadingFailure) calls a failed reading, on_bad(quality)
  /// marks the quantity's variables and the cause is warned once; any other exception passes on.
  template <typename Part, typename OnBad, typename Classify>
  void run(const std::string& quantity, Part&& part, OnBad&& on_bad, Classify&& classify) {
    std::optional<ReadingFailure> failure;
    try {
      part();
      good(quantity);
      return;
    } catch (...) {
      failure = classify(std::current_exception());
      if (!failure) throw;
    }
    on_bad(bad_quality(quantity, failure->fault));
    bad(quantity, failure->cause);
  }

  /// The quantity was read well: its warning is forgotten.
  void good(const std::string& quantity) {
    causes.erase(quantity);
    read_well.insert(quantity);
  }
  /// Warns about the cause unless it is the quantity's known one.
  void bad(const std::string& quantity, const std::string& cause) {
    const auto [known, fresh] = causes.try_emplace(quantity, cause);
    if (fresh || known->second != cause) {
      known->second = cause;
      log->warn("{}: bad value from the {}: {}", quantity, source, cause);
    }
  }

  /// A new model: nothing in it was read yet.
  void restart() { read_well.clear(); }

 private:
  template <typename T>
  static std::optional<ReadingFailure> failure_of(const Reading<T>& reading) {
    if (!reading.ok()) return reading.why();
    return reading_detail::improper(reading.value());
  }

  std::shared_ptr<spdlog::logger> log;
  std::string source;
  std::map<std::string, std::string> causes;
  std::set<std::string> read_well;
};

/// The readings of one part of a pass, in order, until one fails in a way that ends the part (a
/// reply the family cannot go on from, such as one of the wrong kind). Each step reads one
/// quantity and writes it through the writer (once per pass and quantity). A step that fails
/// marks its quantity bad and warns about the cause once; the steps after it are not run, and
/// their quantities are marked bad without warnings of their own. An exception that classify
/// does not call a failed reading passes on.
class ReadingPart {
 public:
  using QUALITY = ReadingWriter::QUALITY;
  /// The failed reading an exception stands for, or none; a failure without a cause is not warned
  /// about (the family has told it already).
  using Classify = std::function<std::optional<ReadingFailure>(std::exception_ptr)>;

  ReadingPart(ReadingWriter& writer, Classify classify) : writer(writer), classify(std::move(classify)) {}

  /// Runs read unless the part has ended. mark(quality) gives the quantity's variables the bad
  /// quality when they are not read. Whether read ran through.
  template <typename Read, typename Mark>
  bool step(const std::string& quantity, Read&& read, Mark&& mark) {
    if (!failure) {
      try {
        read();
        return true;
      } catch (...) {
        failure = classify(std::current_exception());
        if (!failure) throw;
      }
      mark(writer.bad_quality(quantity, failure->fault));
      if (!failure->cause.empty()) writer.bad(quantity, failure->cause);
      return false;
    }
    mark(writer.bad_quality(quantity, failure->fault));
    return false;
  }

  /// Whether a step failed.
  bool ended() const { return failure.has_value(); }

 private:
  ReadingWriter& writer;
  Classify classify;
  std::optional<ReadingFailure> failure;
};

}  // namespace kx::gateway
