#include "kx/information_model/structure/variable.hpp"

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "kx/information_model/exceptions.hpp"

namespace kx::information_model {

namespace {

const std::string& list_name_of(const Value& value) { return value.get_symbol_info().get_list_name(); }

/// A listener's name kept across its call, which may remove it: held inline when short, so that
/// a write allocates nothing; made a string only when the walk needs to look it up.
class WalkedName {
public:
  explicit WalkedName(const std::string& name) : size_(name.size()) {
    if (size_ <= sizeof(inline_)) {
      std::memcpy(inline_, name.data(), size_);
    } else {
      long_.emplace(name);
    }
  }
  std::string get() const { return long_ ? *long_ : std::string(inline_, size_); }

private:
  std::size_t size_;
  char inline_[64];
  std::optional<std::string> long_;
};

} // namespace

Variable::Variable(Value value, std::string description)
    : Item(ITEM_TYPE::VARIABLE, std::move(description)),
      value_(std::move(value)),
      timestamp_(std::chrono::system_clock::now()),
      modified_timestamp_(timestamp_) {}

std::shared_ptr<Tree> Variable::clone() const { return std::make_shared<Variable>(*this); }

// The type of a store must be that of the held value; symbols must come from its list (for an
// array every element, since the array's prototype alone does not bind them).
void Variable::check_type(const Value& value) const {
  if (value.get_type_info() != value_.get_type_info()) {
    throw BadValueTypeException();
  }
  if (value.get_type_info().get_type() != VALUE_TYPE::SYMBOL_LIST) {
    return;
  }
  const std::string& list = list_name_of(value_);
  if (list_name_of(value) != list) {
    throw BadValueTypeException();
  }
  if (value.get_type_info().is_array()) {
    for (const SymbolInfo& element : value.get<Value::SymbolArray>().second) {
      if (element.get_list_name() != list) {
        throw BadValueTypeException();
      }
    }
  }
}

void Variable::set_value(Value value, CALLBACK_RESTRAIN flags, bool convert) {
  if (convert) {
    value.convert(value_.get_type_info().get_type());
  }
  check_type(value);
  if (has_flag(flags, CALLBACK_RESTRAIN::ON_CHANGE) && on_change_) {
    on_change_(*this, value);
    set_value(std::move(value), flags & ~CALLBACK_RESTRAIN::ON_CHANGE, convert);
    return;
  }
  std::swap(value_, value);  // value now holds the previous value
  timestamp_ = std::chrono::system_clock::now();
  if (value_ != value) {
    modified_timestamp_ = timestamp_;
  }
  if (!has_flag(flags, CALLBACK_RESTRAIN::ON_CHANGED)) {
    return;
  }
  // Walk by name, so that a listener may add or remove listeners while it runs: while the set is
  // unchanged the walk just steps on; after a change it goes on after the called listener's name.
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    const std::uint64_t version = listeners_version_;
    const WalkedName name(it->first);
    it->second(*this, value);
    if (listeners_version_ == version) {
      ++it;
    } else {
      it = listeners_.upper_bound(name.get());
    }
  }
}

Variable& Variable::operator=(Value value) {
  set_value(std::move(value), CALLBACK_RESTRAIN::ALL, false);
  return *this;
}

void Variable::reset_to_default_value() {
  if (!default_value_) {
    throw std::logic_error("Default value not set");
  }
  set_value(Value(*default_value_), CALLBACK_RESTRAIN::ALL, false);
}

void Variable::set_range(std::optional<Range<Value>> range) {
  if (range && range->minimum.get_type_info().get_type() != value_.get_type_info().get_type()) {
    throw BadValueTypeException();
  }
  // Replaced, not assigned: Value's assignment refuses a change between scalar and array.
  range_.reset();
  if (range) {
    range_.emplace(std::move(*range));
  }
}

void Variable::set_delta(std::optional<Delta<Value>> delta) {
  if (delta && delta->small.get_type_info().get_type() != value_.get_type_info().get_type()) {
    throw BadValueTypeException();
  }
  delta_.reset();
  if (delta) {
    delta_.emplace(std::move(*delta));
  }
}

void Variable::set_default_value(std::optional<Value> value) {
  if (value) {
    if (value->get_type_info() != value_.get_type_info()) {
      throw BadValueTypeException();
    }
    if (value->get_type_info().get_type() == VALUE_TYPE::SYMBOL_LIST &&
        (value->get_type_info().is_array() || list_name_of(*value) != list_name_of(value_))) {
      throw BadValueTypeException();
    }
  }
  default_value_.reset();
  if (value) {
    default_value_.emplace(std::move(*value));
  }
}

bool Variable::insert_on_changed(std::string name, OnChanged listener) {
  if (!listeners_.emplace(std::move(name), std::move(listener)).second) {
    return false;
  }
  ++listeners_version_;
  return true;
}

bool Variable::remove_on_changed(const std::string& name) {
  if (listeners_.erase(name) == 0) {
    return false;
  }
  ++listeners_version_;
  return true;
}

} // namespace kx::information_model
