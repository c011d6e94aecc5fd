/*
 * Builds the property elements that describe one domain or one variable of the information model
 * in an OPC XML-DA reply. The constructor reads from the request whether every property is wanted
 * and whether values are included, and otherwise collects the texts of its PropertyNames children.
 * Each insert_properties overload then feeds a Writer its properties in a fixed order. The Writer
 * drops those not selected, creates values only when they are requested, gathers the elements in
 * an ElementList and appends them to the parent at the end.
 */
#include "kx/information_model/opc/properties.hpp"

#include <vector>

#include <Poco/DOM/Node.h>

#include "element_list.hpp"
#include "kx/information_model/opc/names.hpp"
#include "kx/information_model/opc/value_encoding.hpp"
#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::information_model::opc {

namespace {

// Property names as they appear in the Name attribute and as clients list them in PropertyNames;
// the prefixed ones must be asked for with their prefix.
const char* ACCESS_RIGHTS = "accessRights";
const char* DATA_TYPE = "dataType";
const char* ENGINEERING_UNITS = "engineeringUnits";
const char* EU_TYPE = "euType";
const char* EU_INFO = "euInfo";
const char* QUALITY = "quality";
const char* LOW_EU = "lowEU";
const char* LOW_IR = "lowIR";
const char* HIGH_EU = "highEU";
const char* HIGH_IR = "highIR";
const char* TIMESTAMP = "timestamp";
const char* VALUE = "value";
const char* DESCRIPTION = "description";
const char* PATTERN_TYPE = "tresmal:patternType";
const char* DELTA = "tresmal:delta";
const char* FRACTIONAL_DIGITS = "tresmal:fractionalDigits";
const char* HISTORY_KIND = "tresmal:historyKind";
const char* IDENTITY = "tresmal:identity";

// Symbol lists are enumerated even as arrays, since that test comes first; other arrays and the
// text-like scalar types are noEnum, and every other scalar is analog.
const char* eu_type(const ValueTypeInfo& type_info) {
  const VALUE_TYPE type = type_info.get_type();
  if (type == VALUE_TYPE::SYMBOL_LIST) {
    return "enumerated";
  }
  if (type_info.is_array()) {
    return "noEnum";
  }
  switch (type) {
    case VALUE_TYPE::STRING:
    case VALUE_TYPE::DATE_TIME:
    case VALUE_TYPE::PATH:
    case VALUE_TYPE::ATTACHMENT: return "noEnum";
    default: return "analog";
  }
}

std::string quality_name(symbol_list::QUALITY quality) {
  // The quality's enumerator value is used as the index of its symbol name.
  return std::string(symbol_list::symbol_name<symbol_list::QUALITY>(static_cast<std::size_t>(quality)));
}

}  // namespace

/// Writes the property elements of one item in table order, each only when it is selected.
class Properties::Writer {
public:
  Writer(Properties& message, const std::string& element_name) : message(message), element_name(element_name) {}

  // A name is matched by its exact text; repeating it in PropertyNames makes no difference.
  bool selected(const char* name) const {
    return message.return_all_properties || message.property_names.count(name) != 0;
  }
  bool with_values() const { return message.return_property_values; }

  /// One property; make_value is called only when values are wanted (it may throw), and may
  /// return nothing for a property without a value.
  template <typename MakeValue>
  void add(const char* name, MakeValue&& make_value, const char* xsi_type = nullptr) {
    if (!selected(name)) {
      return;
    }
    // The element is created even when values are off, so a selected property always appears, then
    // without a Value child.
    Poco::AutoPtr<Poco::XML::Element> element = make_property(name);
    if (with_values()) {
      // An empty optional leaves the property without a value, as for euInfo of a variable that is
      // not a symbol list.
      const std::optional<Value> value = make_value();
      if (value) {
        Poco::AutoPtr<Poco::XML::Element> value_element = message.create_value(*value);
        // setAttribute overwrites any xsi:type the value element already has.
        if (xsi_type != nullptr) {
          value_element->setAttribute(names::XSI_TYPE, xsi_type);
        }
        element->appendChild(value_element);
      }
    }
    elements.add(element);
  }

  /// The quality property: an OPCQuality value, whose fields are attributes (the model knows no
  /// limit or vendor bits).
  void add_quality(symbol_list::QUALITY quality) {
    if (!selected(QUALITY)) {
      return;
    }
    Poco::AutoPtr<Poco::XML::Element> element = make_property(QUALITY);
    if (with_values()) {
      Poco::AutoPtr<Poco::XML::Element> value = message.document->createElement(names::VALUE);
      value->setAttribute(names::XSI_TYPE, "OPCQuality");
      // QualityField is the model's quality name; the limit and vendor fields are constant.
      value->setAttribute("QualityField", quality_name(quality));
      value->setAttribute("LimitField", "none");
      value->setAttribute("VendorField", "0");
      element->appendChild(value);
    }
    elements.add(element);
  }

  void append_to(Poco::XML::Element& parent) { elements.append_to(parent); }

private:
  Poco::AutoPtr<Poco::XML::Element> make_property(const char* name) const {
    Poco::AutoPtr<Poco::XML::Element> element = message.document->createElement(element_name);
    element->setAttribute(names::NAME, name);
    // Name and Description both carry the property name.
    element->setAttribute(names::DESCRIPTION, name);
    return element;
  }

  Properties& message;
  // Only a reference: the element name passed to insert_properties must outlive the Writer, which
  // it does since both live for one call.
  const std::string& element_name;
  ElementList elements;
};

Properties::Properties(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
                       const Poco::XML::NamespaceSupport& namespaces)
    : AMessage(std::move(model), request, namespaces) {
  // Both flags default to false when their attribute is absent.
  return_all_properties = get_attribute<bool>(request, names::RETURN_ALL_PROPERTIES, false);
  return_property_values = get_attribute<bool>(request, names::RETURN_PROPERTY_VALUES, false);
  // With every property selected, the PropertyNames list is not read.
  if (return_all_properties || request == nullptr) {
    return;
  }
  for (const Poco::XML::Node* child = request->firstChild(); child != nullptr; child = child->nextSibling()) {
    // Only direct element children in the XML-DA namespace count, and each one's whole inner text
    // is taken as the name, white space included.
    if (child->nodeType() == Poco::XML::Node::ELEMENT_NODE && child->namespaceURI() == XMLDA_NAMESPACE &&
        child->localName() == "PropertyNames") {
      property_names.insert(child->innerText());
    }
  }
}

Properties::~Properties() = default;

void Properties::insert_properties(Poco::AutoPtr<Poco::XML::Element> parent, const std::string& element_name,
                                   const Domain& domain) {
  Writer writer(*this, element_name);
  // A domain gets at most three properties: description, pattern type, and identity only when it
  // has one.
  writer.add(DESCRIPTION, [&] { return std::optional<Value>(Value(domain.get_description())); });
  writer.add(PATTERN_TYPE, [&] { return std::optional<Value>(Value(domain.get_pattern_type().get_name())); });
  if (const std::optional<Identity>& identity = domain.get_identity()) {
    writer.add(IDENTITY, [&] { return std::optional<Value>(Value(identity->as_string())); });
  }
  writer.append_to(*parent);
}

void Properties::insert_properties(Poco::AutoPtr<Poco::XML::Element> parent, const std::string& element_name,
                                   const Variable& variable) {
  using Optional = std::optional<Value>;
  // Copied once and captured by reference in the lambdas below.
  const ValueTypeInfo type_info = variable.get_value_type_info();
  Writer writer(*this, element_name);
  // A variable whose writability is unknown is reported as readable.
  writer.add(ACCESS_RIGHTS, [&] {
    return Optional(Value(variable.get_writable().value_or(false) ? "readWritable" : "readable"));
  });
  // The data type's value is tagged xsd:QName.
  writer.add(DATA_TYPE, [&] { return Optional(Value(get_xsi_type_name(type_info))); }, "xsd:QName");
  writer.add(ENGINEERING_UNITS, [&] { return Optional(Value(variable.get_engineering_unit())); });
  writer.add(EU_TYPE, [&] { return Optional(Value(eu_type(type_info))); });
  writer.add(EU_INFO, [&] {
    if (type_info.get_type() != VALUE_TYPE::SYMBOL_LIST) {
      return Optional();
    }
    // A symbol array names its list by its prototype, also when it is empty.
    return Optional(Value(variable.get_value().get_symbol_info().get_symbols()));
  });
  writer.add_quality(variable.get_quality());
  if (const auto& range = variable.get_range()) {
    // Both low properties come from the range minimum and both high ones from the maximum; none
    // are written without a range.
    writer.add(LOW_EU, [&] { return Optional(range->minimum); });
    writer.add(LOW_IR, [&] { return Optional(range->minimum); });
    writer.add(HIGH_EU, [&] { return Optional(range->maximum); });
    writer.add(HIGH_IR, [&] { return Optional(range->maximum); });
  }
  writer.add(TIMESTAMP, [&] { return Optional(Value(variable.get_timestamp())); });
  writer.add(VALUE, [&] { return Optional(variable.get_value()); });
  writer.add(DESCRIPTION, [&] { return Optional(Value(variable.get_description())); });
  if (const auto& delta = variable.get_delta()) {
    // One to three values in size order: small always, medium and large when present, so small 1
    // and large 5 without medium give [1, 5].
    writer.add(DELTA, [&] {
      std::vector<Value> values{delta->small};
      if (delta->medium) {
        values.push_back(*delta->medium);
      }
      if (delta->large) {
        values.push_back(*delta->large);
      }
      return Optional(Value(values));
    });
  }
  if (const auto& digits = variable.get_fractional_digits()) {
    // The digit count is narrowed to a 32-bit integer value.
    writer.add(FRACTIONAL_DIGITS, [&] { return Optional(Value(static_cast<std::int32_t>(*digits))); });
  }
  if (const auto& kind = variable.get_history_kind()) {
    writer.add(HISTORY_KIND, [&] { return Optional(Value(SymbolInfo(*kind))); });
  }
  writer.append_to(*parent);
}

} // namespace kx::information_model::opc
