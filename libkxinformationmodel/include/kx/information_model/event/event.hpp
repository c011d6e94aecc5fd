#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kx/information_model/structure/absolute_path.hpp"
#include "kx/information_model/structure/symbol_list.hpp"
#include "kx/information_model/utility/iso8601.hpp"

namespace kx::information_model::event {

/// Classes of events within their type; shared by every producer and consumer of events.
inline const std::string SUBCLASS_UNSPECIFIC = "unspecific";
inline const std::string SUBCLASS_ENABLED_STATE = "enabled-state";
inline const std::string SUBCLASS_FUNCTION_STATE = "function_state";
inline const std::string SUBCLASS_VALUE_CHANGED = "value-changed";
inline const std::string SUBCLASS_VALUE_ALARM = "value-alarm";

/// One entry of a device's event log: a plain value with public fields. The context, the address
/// of the item the event concerns, is fixed at construction.
class Event {
public:
  explicit Event(AbsolutePath context) : context_(std::move(context)) {}

  AbsolutePath get_context() const { return context_; }

  /// The event's number in its store; a store ignores it when it stores the record.
  std::int64_t id = 0;
  TimePoint timestamp{};
  symbol_list::PRIORITY priority = symbol_list::PRIORITY::Info;
  symbol_list::KIND kind = symbol_list::KIND::single;
  std::string message;
  /// Address of the procedure the event belongs to, when there is one.
  std::optional<AbsolutePath> procedural_context;
  std::string subclass = SUBCLASS_UNSPECIFIC;
  /// Event type identifier: a prefix, "." and a decimal number.
  std::string type_id;

private:
  AbsolutePath context_;
};

} // namespace kx::information_model::event
