/*
 * Parses an OPC XML-DA Write request into items of item name, client handle and typed value, then
 * stores those values into variables of the model's information tree and builds the reply. The
 * constructor reads every Value element through the READERS table, chosen by its xsi:type, so a
 * malformed or unsupported value fails the whole request before the tree is touched. process holds
 * the tree lock for its whole run. It first resolves and prepares every item, then stores the
 * prepared values in request order, writing one reply entry per stored item. Items that are not
 * found, are not variables or are not writable are skipped and get no entry in the reply.
 */
#include "kx/information_model/opc/write.hpp"

#include <cstdint>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <Poco/DOM/Attr.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/Node.h>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/opc/names.hpp"
#include "kx/information_model/opc/value_encoding.hpp"
#include "kx/information_model/structure/item_type.hpp"
#include "kx/information_model/utility/iso8601.hpp"
#include "kx/information_model/utility/on_scope_exit.hpp"

namespace kx::information_model::opc {

namespace {

using TimePointType = std::chrono::system_clock::time_point;
using Reader = Value (*)(const Poco::XML::Node*);

// Every typed reader goes through convert<T>; IS_ARRAY tells it whether to read the node as one
// scalar or as an array of T.
template <typename T, bool IS_ARRAY>
Value read(const Poco::XML::Node* node) {
  return convert<T>(node, IS_ARRAY);
}

// Unsigned bytes are read from the node's whole inner text with from_xml_string instead of through
// convert, unlike every other scalar in the table.
Value read_unsigned_byte(const Poco::XML::Node* node) {
  return Value(from_xml_string<unsigned char>(node->innerText()));
}

// The standard form of a duration array, as reads answer it: "anyType" items each typed
// "xsd:duration". Items of any other type are refused; no item at all is an empty duration array.
Value read_any_type_array(const Poco::XML::Node* node) {
  std::vector<Duration> items;
  // Whitespace text, comments and elements that are not XML-DA anyType are skipped, so only real
  // items count.
  for (const Poco::XML::Node* child = node->firstChild(); child != nullptr; child = child->nextSibling()) {
    if (child->nodeType() != Poco::XML::Node::ELEMENT_NODE || child->namespaceURI() != XMLDA_NAMESPACE ||
        child->localName() != "anyType") {
      continue;
    }
    const auto& element = static_cast<const Poco::XML::Element&>(*child);
    const Poco::XML::Attr* type = element.getAttributeNodeNS(XSI_NAMESPACE, "type");
    // An item with no xsi:type attribute at all is refused just like one with a different type.
    if (type == nullptr || type->value() != "xsd:duration") {
      throw std::invalid_argument("Unsupported type.");
    }
    items.push_back(from_xml_string<Duration>(child->innerText()));
  }
  return Value(std::move(items));
}

// Keyed by the exact xsi:type text of a Value element, prefix included; get_value scans the table
// in order and takes the first exact match.
const std::pair<const char*, Reader> READERS[] = {
    {"xsd:string", &read<std::string, false>},
    {"xsd:boolean", &read<bool, false>},
    {"xsd:float", &read<float, false>},
    {"xsd:double", &read<double, false>},
    {"xsd:long", &read<long, false>},
    {"xsd:int", &read<int, false>},
    {"xsd:short", &read<short, false>},
    {"xsd:byte", &read<signed char, false>},
    {"xsd:unsignedLong", &read<unsigned long, false>},
    {"xsd:unsignedInt", &read<unsigned int, false>},
    {"xsd:unsignedShort", &read<unsigned short, false>},
    {"xsd:unsignedByte", &read_unsigned_byte},
    {"xsd:dateTime", &read<TimePointType, false>},
    {"xsd:duration", &read<Duration, false>},
    {"ArrayOfByte", &read<signed char, true>},
    {"ArrayOfShort", &read<short, true>},
    {"ArrayOfUnsignedShort", &read<unsigned short, true>},
    {"ArrayOfInt", &read<int, true>},
    {"ArrayOfUnsignedInt", &read<unsigned int, true>},
    {"ArrayOfLong", &read<long, true>},
    {"ArrayOfUnsignedLong", &read<unsigned long, true>},
    {"ArrayOfFloat", &read<float, true>},
    {"ArrayOfDouble", &read<double, true>},
    {"ArrayOfBoolean", &read<bool, true>},
    {"ArrayOfString", &read<std::string, true>},
    {"ArrayOfDateTime", &read<TimePointType, true>},
    {"ArrayOfDuration", &read<Duration, true>},
    {"ArrayOfAnyType", &read_any_type_array},
};

// The element type and the array flag must both match, so a scalar string does not pass as
// (STRING, true).
bool is(const Value& value, VALUE_TYPE type, bool is_array) {
  return value.get_type_info() == ValueTypeInfo(type, is_array);
}

/// A new value ready to store: how it is stored follows the variable's type.
struct Pending {
  // Points into the locked tree; it stays valid only while process holds the lock.
  Variable* variable;
  // Points into this Write's items, which outlive process's loops.
  const Write::WriteItem* item;
  // Already converted to the variable's type, and moved out when stored.
  Value value;
  // Passed to set_value as its third argument; only the unsigned byte array case and the general
  // case set it.
  bool convert;
};

// The value the variable gets for the item's value, converted and checked like set_value does,
// without storing anything.
Pending prepare(Variable& variable, const Write::WriteItem& item) {
  // The third tuple element is the value parsed by the constructor; the first is the path and the
  // second the client handle.
  const Value& sent = *std::get<2>(item);
  const ValueTypeInfo target = variable.get_value_type_info();
  // Clients send unsigned byte arrays as ArrayOfByte, so the signed bytes are copied to unsigned
  // ones element by element; a sent -1 is stored as 255.
  if (target.get_type() == VALUE_TYPE::UNSIGNED_BYTE && target.is_array()) {
    if (!is(sent, VALUE_TYPE::BYTE, true)) {
      throw BadValueTypeException();
    }
    const auto& bytes = sent.get<std::vector<std::int8_t>>();
    return {&variable, &item, Value(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), true};
  }
  // Path variables accept only strings, or string arrays for array variables, and each text is
  // turned into a Path.
  if (target.get_type() == VALUE_TYPE::PATH) {
    if (target.is_array()) {
      if (!is(sent, VALUE_TYPE::STRING, true)) {
        throw BadValueTypeException();
      }
      const auto& texts = sent.get<std::vector<std::string>>();
      return {&variable, &item, Value(std::vector<Path>(texts.begin(), texts.end())), false};
    }
    if (!is(sent, VALUE_TYPE::STRING, false)) {
      throw BadValueTypeException();
    }
    return {&variable, &item, Value(Path(sent.get<std::string>())), false};
  }
  // Symbol lists take a scalar int only. The variable's current SymbolInfo is copied and only its
  // number is replaced, so its other data is kept. A sent 3 becomes set_value(3u) here; whether 3
  // is a known symbol is not checked in this function.
  if (target.get_type() == VALUE_TYPE::SYMBOL_LIST) {
    if (!is(sent, VALUE_TYPE::INT, false) || target.is_array()) {
      throw BadValueTypeException();
    }
    const std::int32_t number = sent.get<std::int32_t>();
    SymbolInfo symbol = variable.get_value().get_symbol_info();
    // Negative numbers are refused with invalid_argument rather than BadValueTypeException.
    if (number < 0) {
      throw std::invalid_argument("Unknown symbol value.");
    }
    symbol.set_value(static_cast<unsigned int>(number));
    return {&variable, &item, Value(symbol), false};
  }
  // Only the element type is converted. A value whose array flag differs from the target's still
  // fails the check below; for example an ArrayOfInt sent to a scalar double is refused.
  Value value = sent;
  if (value.get_type_info().get_type() != target.get_type()) {
    value.convert(target.get_type());
  }
  if (value.get_type_info() != target) {
    throw BadValueTypeException();
  }
  return {&variable, &item, std::move(value), true};
}

}  // namespace

Write::Write(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
             const Poco::XML::NamespaceSupport& namespaces)
    : AMessage(std::move(model), request, namespaces) {
  // Passing no default makes the attribute required, so a request without ReturnValuesOnReply
  // fails in the constructor.
  return_values_on_reply = get_attribute<bool>(request, names::RETURN_VALUES_ON_REPLY, std::nullopt);
  options = read_request_options(*this, request, namespaces);
  const Poco::XML::Node* list = find_child(request, names::ITEM_LIST, namespaces);
  // Without an item list, items stays empty and process replies with an empty item list.
  if (list == nullptr) {
    return;
  }
  for (const Poco::XML::Node* child = list->firstChild(); child != nullptr; child = child->nextSibling()) {
    if (child->nodeType() != Poco::XML::Node::ELEMENT_NODE || child->namespaceURI() != XMLDA_NAMESPACE ||
        child->localName() != names::ITEMS) {
      continue;
    }
    // A missing ItemName defaults to "."; a missing handle defaults to empty, and to_xml then
    // writes no handle attribute.
    Path path(get_attribute<std::string>(child, names::ITEM_NAME, std::string(".")));
    std::string handle = get_attribute<std::string>(child, names::CLIENT_ITEM_HANDLE, std::string());
    const Poco::XML::Node* value = find_child(child, names::VALUE_REQUEST, namespaces);
    if (value == nullptr) {
      // Resetting the variable instead would command the device with a value nobody sent.
      throw std::invalid_argument("Write item without value.");
    }
    // The value is parsed here, so an unsupported or malformed value aborts the whole request
    // before anything is stored.
    items.emplace_back(std::move(path), std::move(handle), get_value(value));
  }
}

Write::~Write() = default;

Value Write::get_value(const Poco::XML::Node* value) const {
  // The xsi:type attribute is required; a type missing from READERS throws below.
  const std::string type = get_attribute<std::string>(value, names::XSI_TYPE_REQUEST, std::nullopt);
  for (const auto& [name, reader] : READERS) {
    if (type == name) {
      return reader(value);
    }
  }
  throw std::invalid_argument("Unsupported type.");
}

// The reply names the item by the variable's own path, not by the text the client sent.
void Write::to_xml(Poco::AutoPtr<Poco::XML::Element> list, const Variable& variable, const WriteItem& item) {
  Poco::AutoPtr<Poco::XML::Element> element = document->createElement(names::ITEMS);
  element->setAttribute(names::ITEM_NAME, variable.get_path().as_string());
  if (!std::get<1>(item).empty()) {
    element->setAttribute(names::CLIENT_ITEM_HANDLE_REPLY, std::get<1>(item));
  }
  // The timestamp and the value are read from the variable after set_value, so they show what was
  // actually stored.
  if (options.return_item_time) {
    element->setAttribute(names::TIMESTAMP, to_iso8601_string(variable.get_timestamp()));
  }
  if (return_values_on_reply) {
    Poco::AutoPtr<Poco::XML::Element> value = create_value(variable.get_value());
    element->appendChild(value);
  }
  list->appendChild(element);
}

Poco::AutoPtr<Poco::XML::Element> Write::process() {
  Poco::AutoPtr<Poco::XML::Element> response = document->createElement(names::WRITE_RESPONSE);
  // The guard lives until process returns, so whatever it does at scope exit happens after the
  // item list is appended.
  const utility::OnScopeExit result = open_result(*response, names::WRITE_RESULT, options.client_request_handle);
  Poco::AutoPtr<Poco::XML::Element> list = document->createElement(names::R_ITEM_LIST);

  Domain& tree = model->get_information_tree();
  // One lock spans both phases, so other holders of this lock cannot change a variable between its
  // check and its store.
  const std::lock_guard<Domain> lock(tree);

  // First every item is resolved and its value made ready; only then is anything stored.
  std::vector<Pending> pending;
  pending.reserve(items.size());
  // If prepare throws for any item, the exception leaves before the store loop, so nothing from
  // this request is stored.
  for (const WriteItem& item : items) {
    Item* found = nullptr;
    try {
      found = &tree.get_item(std::get<0>(item), false);
    } catch (const PathNotFoundException& error) {
      std::cerr << "error not found" << error.what() << '\n';
      continue;
    }
    if (found->get_item_type() != ITEM_TYPE::VARIABLE) {
      std::cerr << "error variable not found\n";
      continue;
    }
    auto& variable = static_cast<Variable&>(*found);
    // A variable whose writable flag is unset counts as read-only and is skipped without a log
    // line.
    if (!variable.get_writable().value_or(false)) {
      continue;
    }
    pending.push_back(prepare(variable, item));
  }

  // A hook or listener that fails while storing leaves the items before it stored.
  for (Pending& write : pending) {
    // The reply entry is written right after each store, so the reply lists stored items in
    // request order.
    write.variable->set_value(std::move(write.value), CALLBACK_RESTRAIN::ALL, write.convert);
    to_xml(list, *write.variable, *write.item);
  }
  response->appendChild(list);
  return response;
}

} // namespace kx::information_model::opc
