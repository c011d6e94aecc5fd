#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kx/information_model/opc/amessage.hpp"
#include "kx/information_model/opc/read.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/variable.hpp"

namespace kx::information_model::opc {

/// Stores client values into writable variables under the tree's exclusive lock. Every item is
/// resolved and its new value computed and checked before the first one is stored, so a request
/// that fails on a value stores nothing.
class Write : public AMessage {
public:
  /// One item: path, client item handle, value.
  using WriteItem = std::tuple<Path, std::string, std::optional<Value>>;

  /// Reads the whole request; an item without value is refused with std::invalid_argument
  /// "Write item without value.".
  Write(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
        const Poco::XML::NamespaceSupport& namespaces);
  ~Write() override;

  /// The value of a value element, read by its "xsi:type"; "Unsupported type." for a type
  /// outside the reader table.
  Value get_value(const Poco::XML::Node* value) const;

  /// Appends the reply item of a written variable.
  void to_xml(Poco::AutoPtr<Poco::XML::Element> list, const Variable& variable, const WriteItem& item);

protected:
  Poco::AutoPtr<Poco::XML::Element> process() override;

private:
  RequestOptions options;
  bool return_values_on_reply = false;
  std::vector<WriteItem> items;
};

} // namespace kx::information_model::opc
