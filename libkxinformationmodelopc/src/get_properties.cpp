/*
 * Answers a GetProperties request. The constructor collects the ItemName of each ItemIDs child.
 * Under the tree's shared lock, process() resolves each path and appends one PropertyLists element
 * holding that item's properties. Names that are not found are reported on standard error and left
 * out of the reply, so the reply can hold fewer lists than the request had items.
 */
#include "kx/information_model/opc/get_properties.hpp"

#include <iostream>
#include <shared_mutex>
#include <stdexcept>

#include <Poco/DOM/Node.h>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/opc/names.hpp"
#include "kx/information_model/structure/item_type.hpp"
#include "kx/information_model/utility/on_scope_exit.hpp"

namespace kx::information_model::opc {

GetProperties::GetProperties(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
                             const Poco::XML::NamespaceSupport& namespaces)
    : Properties(std::move(model), request, namespaces) {
  if (const Poco::XML::Node* handle = get_attribute(request, names::CLIENT_REQUEST_HANDLE)) {
    client_request_handle = handle->getNodeValue();
  }
  for (const Poco::XML::Node* child = request->firstChild(); child != nullptr; child = child->nextSibling()) {
    // Children are matched by namespace URI and local name, so the client's prefix does not
    // matter; text nodes and other elements are skipped.
    if (child->nodeType() != Poco::XML::Node::ELEMENT_NODE || child->namespaceURI() != XMLDA_NAMESPACE ||
        child->localName() != "ItemIDs") {
      continue;
    }
    // There is no default: an ItemIDs element without ItemName makes the constructor throw
    // std::logic_error "Attribute not found.". An empty ItemName means ".".
    std::string name = get_attribute<std::string>(child, names::ITEM_NAME, std::nullopt);
    if (name.empty()) {
      name = ".";
    }
    item_ids.emplace_back(std::move(name));
  }
}

GetProperties::~GetProperties() = default;

Poco::AutoPtr<Poco::XML::Element> GetProperties::create_property_lists(const Item& item) const {
  Poco::AutoPtr<Poco::XML::Element> element = document->createElement(names::PROPERTY_LISTS);
  element->setAttribute(names::ITEM_NAME, item.get_path().as_string());
  return element;
}

void GetProperties::to_xml(Poco::AutoPtr<Poco::XML::Element> response, const Item& item) {
  Poco::AutoPtr<Poco::XML::Element> entry = create_property_lists(item);
  switch (item.get_item_type()) {
    case ITEM_TYPE::DOMAIN: insert_properties(entry, names::PROPERTIES, static_cast<const Domain&>(item)); break;
    case ITEM_TYPE::VARIABLE: insert_properties(entry, names::PROPERTIES, static_cast<const Variable&>(item)); break;
    // Unlike Browse, an unknown item type throws std::invalid_argument rather than an OPC error.
    default: throw std::invalid_argument("Unknown item type");
  }
  response->appendChild(entry);
}

Poco::AutoPtr<Poco::XML::Element> GetProperties::process() {
  Poco::AutoPtr<Poco::XML::Element> response = document->createElement(names::GET_PROPERTIES_RESPONSE);
  const utility::OnScopeExit result = open_result(*response, names::GET_PROPERTIES_RESULT, client_request_handle);

  const Domain& tree = model->get_information_tree();
  const std::shared_lock<const Domain> lock(tree);
  for (const Path& path : item_ids) {
    const Item* item = nullptr;
    try {
      item = &tree.get_item(path, false);
    } catch (const PathNotFoundException&) {
      // Unlike Browse, an unknown name skips only that item instead of failing the request.
      std::cerr << "error not found: " << path.as_string() << '\n';
      continue;
    }
    to_xml(response, *item);
  }
  return response;
}

} // namespace kx::information_model::opc
