/*
 * Answers a Browse request. The constructor reads and checks the request's attributes, refusing
 * bad ones with OPC XML-DA errors. Under the tree's shared lock, process() lists either the
 * children of a domain or the named variable itself. Each entry is an Elements element carrying
 * the properties that the Properties base inserts.
 */
#include "kx/information_model/opc/browse.hpp"

#include <shared_mutex>
#include <stdexcept>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/opc/error.hpp"
#include "kx/information_model/opc/names.hpp"
#include "kx/information_model/structure/item_type.hpp"
#include "kx/information_model/utility/on_scope_exit.hpp"

namespace kx::information_model::opc {

Browse::Browse(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
               const Poco::XML::NamespaceSupport& namespaces)
    : Properties(std::move(model), request, namespaces) {
  if (const Poco::XML::Node* handle = get_attribute(request, names::CLIENT_REQUEST_HANDLE)) {
    client_request_handle = handle->getNodeValue();
  }
  return_error_text = get_attribute<bool>(request, names::RETURN_ERROR_TEXT, false);

  // A missing ItemName and an empty one both browse the path ".".
  std::string name = get_attribute<std::string>(request, names::ITEM_NAME, std::string("."));
  if (name.empty()) {
    name = ".";
  }
  try {
    item_name = Path(name);
  } catch (const InvalidPathException&) {
    throw Error::E_INVALIDITEMNAME;
  }

  // A missing filter means "all"; a name outside BROWSE_FILTER becomes E_INVALIDFILTER.
  const std::string filter = get_attribute<std::string>(request, names::BROWSE_FILTER, std::string("all"));
  try {
    browse_filter = symbol_list::symbol_from_name<BROWSE_FILTER>(filter);
  } catch (const std::invalid_argument&) {
    throw Error::E_INVALIDFILTER;
  }

  // Any non-empty ItemPath is refused with E_UNKNOWNITEMPATH; an empty one counts as none.
  if (!get_attribute<std::string>(request, names::ITEM_PATH, std::string()).empty()) {
    throw Error::E_UNKNOWNITEMPATH;
  }
}

Browse::~Browse() = default;

Poco::AutoPtr<Poco::XML::Element> Browse::create_browse_element(const Item& item, bool is_item,
                                                                bool has_children) const {
  Poco::AutoPtr<Poco::XML::Element> element = document->createElement(names::ELEMENTS);
  element->setAttribute(names::NAME, item.get_name());
  element->setAttribute(names::ITEM_NAME, item.get_path().as_string());
  // IsItem is true for domains too, since both callers pass true.
  element->setAttribute(names::IS_ITEM, is_item ? "true" : "false");
  element->setAttribute(names::HAS_CHILDREN, has_children ? "true" : "false");
  return element;
}

void Browse::to_xml(Poco::AutoPtr<Poco::XML::Element> response, const Item& item) {
  switch (item.get_item_type()) {
    case ITEM_TYPE::DOMAIN: {
      const auto& domain = static_cast<const Domain&>(item);
      Poco::AutoPtr<Poco::XML::Element> entry = create_browse_element(domain, true, !domain.is_empty());
      insert_properties(entry, names::PROPERTIES, domain);
      response->appendChild(entry);
      return;
    }
    case ITEM_TYPE::VARIABLE: {
      // Under the branch filter, variables are left out; every other filter lists domains and
      // variables alike.
      if (browse_filter == BROWSE_FILTER::branch) {
        return;
      }
      const auto& variable = static_cast<const Variable&>(item);
      Poco::AutoPtr<Poco::XML::Element> entry = create_browse_element(variable, true, false);
      insert_properties(entry, names::PROPERTIES, variable);
      response->appendChild(entry);
      return;
    }
    // Any other item type ends the whole request with E_FAIL.
    default: throw Error::E_FAIL;
  }
}

Poco::AutoPtr<Poco::XML::Element> Browse::process() {
  Poco::AutoPtr<Poco::XML::Element> response = document->createElement(names::BROWSE_RESPONSE);
  // The guard is declared before the lock, so it is destroyed after the lock is released, and the
  // result attributes are set outside the lock.
  const utility::OnScopeExit result = open_result(*response, names::BROWSE_RESULT, client_request_handle);

  const Domain& tree = model->get_information_tree();
  const std::shared_lock<const Domain> lock(tree);
  const Item* item = nullptr;
  try {
    item = &tree.get_item(item_name, false);
  } catch (const PathNotFoundException&) {
    // A name missing from the tree fails the whole request, unlike in GetProperties.
    throw Error::E_UNKNOWNITEMNAME;
  }
  if (item->get_item_type() == ITEM_TYPE::DOMAIN) {
    for (const ChildEntry& child : static_cast<const Domain&>(*item).get_children()) {
      to_xml(response, static_cast<const Item&>(*child.tree));
    }
  } else {
    to_xml(response, *item);
  }
  return response;
}

} // namespace kx::information_model::opc
