#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kx/information_model/opc/properties.hpp"
#include "kx/information_model/structure/item.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::opc {

/// The selected properties of every requested item, under the tree's shared lock; a missing
/// item is left out with a line on the standard error stream.
class GetProperties : public Properties {
public:
  GetProperties(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
                const Poco::XML::NamespaceSupport& namespaces);
  ~GetProperties() override;

  /// One "PropertyLists" entry with Name and ItemName.
  Poco::AutoPtr<Poco::XML::Element> create_property_lists(const Item& item) const;
  /// Appends the entry of the item with its properties.
  void to_xml(Poco::AutoPtr<Poco::XML::Element> response, const Item& item);

protected:
  Poco::AutoPtr<Poco::XML::Element> process() override;

private:
  std::optional<std::string> client_request_handle;
  std::vector<Path> item_ids;
};

} // namespace kx::information_model::opc
