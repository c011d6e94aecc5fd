#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/SAX/NamespaceSupport.h>

#include "kx/information_model/opc/error.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/information_model/structure/value.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/information_model/utility/on_scope_exit.hpp"

namespace kx::information_model::opc {

class PlainElement;
struct PlainAttribute;

/// Declares the prefixes of request look-ups: "soap", "xmlda" and "xsi".
void declare_request_namespaces(Poco::XML::NamespaceSupport& namespaces);

/// The first child element of the node with the qualified name ("xmlda:ItemList"), matched by
/// namespace and local name; null when there is none.
const Poco::XML::Element* find_child(const Poco::XML::Node* node, const std::string& name,
                                     const Poco::XML::NamespaceSupport& namespaces);

/// Base of every OPC XML-DA operation: request access, reply envelope and result attributes.
class AMessage {
public:
  AMessage(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
           const Poco::XML::NamespaceSupport& namespaces);
  AMessage(const AMessage&) = delete;
  AMessage& operator=(const AMessage&) = delete;
  virtual ~AMessage();

  /// The reply document: envelope, body and the response element of process().
  Poco::AutoPtr<Poco::XML::Document> generate();

  /// The reply text: generate() serialised; an operation may write the same text directly.
  virtual std::string reply();

  /// The attribute node, namespace-aware and then by plain name; null when absent.
  const Poco::XML::Node* get_attribute(const Poco::XML::Node* node, const std::string& name) const;

  /// The attribute's value; the default when absent, else std::logic_error "Attribute not found.".
  template <typename T>
  T get_attribute(const Poco::XML::Node* node, const std::string& name, const std::optional<T>& default_value) const;

  /// An attribute name with its prefix looked up, for the same look-up in many elements: by the
  /// name as written when uri is empty, else by uri and local name and then by the local name.
  struct AttributeName {
    std::string_view qname;
    std::string_view local;
    std::string_view uri;
  };
  AttributeName attribute_name(std::string_view name) const;

  /// The same look-ups in an element of plain markup.
  const PlainAttribute* get_attribute(const PlainElement& element, std::string_view name) const;
  const PlainAttribute* get_attribute(const PlainElement& element, const AttributeName& name) const;
  template <typename T>
  T get_attribute(const PlainElement& element, std::string_view name, const std::optional<T>& default_value) const;
  template <typename T>
  T get_attribute(const PlainElement& element, const AttributeName& name, const std::optional<T>& default_value) const;

  /// A detached "Value" element for the value.
  Poco::AutoPtr<Poco::XML::Element> create_value(const Value& value) const;
  /// Appends to an item element, after its Value, the "Quality" element of a variable whose
  /// quality is not good or that has a limit; a good value without a limit gets none.
  void append_quality(Poco::XML::Element& item, const Variable& variable) const;
  void append_quality(Poco::XML::Element& item, symbol_list::QUALITY quality, symbol_list::LIMIT limit) const;

protected:
  virtual Poco::AutoPtr<Poco::XML::Element> process() = 0;

  /// The attributes every result element carries.
  void set_result(Poco::AutoPtr<Poco::XML::Element> result, const std::optional<std::string>& client_request_handle);
  /// Those attributes, in their order, with the reply time taken now.
  std::vector<std::pair<const char*, std::string>> result_attributes(
      const std::optional<std::string>& client_request_handle) const;

  /// Appends the result element (named after the operation) as the response's first child and
  /// returns a guard that gives it the attributes of set_result when the operation's work ends,
  /// so that its reply time follows the work.
  utility::OnScopeExit open_result(Poco::XML::Element& response, const std::string& name,
                                   const std::optional<std::string>& client_request_handle);

  const Poco::XML::Node* request;
  const Poco::XML::NamespaceSupport& namespaces;
  Poco::AutoPtr<Poco::XML::Document> document;
  std::shared_ptr<InformationModel> model;
  std::chrono::system_clock::time_point receive_time;
};

extern template bool AMessage::get_attribute<bool>(const Poco::XML::Node*, const std::string&,
                                                   const std::optional<bool>&) const;
extern template int AMessage::get_attribute<int>(const Poco::XML::Node*, const std::string&,
                                                 const std::optional<int>&) const;
extern template float AMessage::get_attribute<float>(const Poco::XML::Node*, const std::string&,
                                                     const std::optional<float>&) const;
extern template std::chrono::system_clock::time_point
AMessage::get_attribute<std::chrono::system_clock::time_point>(
    const Poco::XML::Node*, const std::string&, const std::optional<std::chrono::system_clock::time_point>&) const;
extern template std::string AMessage::get_attribute<std::string>(const Poco::XML::Node*, const std::string&,
                                                                 const std::optional<std::string>&) const;
extern template bool AMessage::get_attribute<bool>(const PlainElement&, std::string_view,
                                                   const std::optional<bool>&) const;
extern template int AMessage::get_attribute<int>(const PlainElement&, std::string_view,
                                                 const std::optional<int>&) const;
extern template std::chrono::system_clock::time_point
AMessage::get_attribute<std::chrono::system_clock::time_point>(
    const PlainElement&, std::string_view, const std::optional<std::chrono::system_clock::time_point>&) const;
extern template std::string AMessage::get_attribute<std::string>(const PlainElement&, std::string_view,
                                                                 const std::optional<std::string>&) const;
extern template std::string AMessage::get_attribute<std::string>(const PlainElement&, const AMessage::AttributeName&,
                                                                 const std::optional<std::string>&) const;

/// The fault document of an error: code and text, no detail. The code is a qualified name: an
/// OPC XML-DA code carries the prefix "xmlda", which the fault's envelope binds to that namespace.
Poco::AutoPtr<Poco::XML::Document> generate_fault(const Error& error);

/// The reply text: the XML declaration, then the document without indentation, every element's
/// attributes in the order they were set.
std::string serialize(const Poco::XML::Document& document);

} // namespace kx::information_model::opc
