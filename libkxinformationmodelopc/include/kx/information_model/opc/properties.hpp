#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kx/information_model/opc/amessage.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/variable.hpp"

namespace kx::information_model::opc {

/// Base of the operations that answer with item properties (Browse, GetProperties): reads the
/// property selection of the request and writes the selected properties of one item.
class Properties : public AMessage {
public:
  Properties(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
             const Poco::XML::NamespaceSupport& namespaces);
  ~Properties() override;

  /// Appends the selected properties of the domain to parent: description, pattern type and,
  /// when it has one, identity. The caller holds the tree's shared lock.
  void insert_properties(Poco::AutoPtr<Poco::XML::Element> parent, const std::string& element_name,
                         const Domain& domain);
  /// Appends the selected properties of the variable to parent, in the fixed property order.
  void insert_properties(Poco::AutoPtr<Poco::XML::Element> parent, const std::string& element_name,
                         const Variable& variable);

protected:
  bool return_all_properties = false;
  bool return_property_values = false;
  std::set<std::string> property_names;

private:
  class Writer;
};

} // namespace kx::information_model::opc
