#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kx/information_model/opc/properties.hpp"
#include "kx/information_model/structure/item.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::information_model::opc {

/// Which children a Browse lists: every child, domains only, or every child (domains count as
/// items too). A symbol list "browseFilter".
enum class BROWSE_FILTER : std::uint32_t { all, branch, item };

}  // namespace kx::information_model::opc

namespace kx::information_model::symbol_list {

template <>
struct SymbolList<opc::BROWSE_FILTER> {
  static constexpr std::string_view TEXTS[] = {"browseFilter", "", "all", "", "branch", "", "item", ""};
  static constexpr std::size_t SIZE = (std::size(TEXTS) - 2) / 2;
  static constexpr std::array<opc::BROWSE_FILTER, SIZE> SYMBOLS =
      detail::make_symbols<opc::BROWSE_FILTER>(std::make_index_sequence<SIZE>{});
};

template <>
struct is_symbol_list<opc::BROWSE_FILTER> : std::true_type {};

}  // namespace kx::information_model::symbol_list

namespace kx::information_model::opc {

/// The children of one item, each with its selected properties, under the tree's shared lock;
/// a variable lists itself. All children in one reply: no continuation points, no limit.
class Browse : public Properties {
public:
  /// Reads and checks the whole request: E_INVALIDITEMNAME, E_INVALIDFILTER and
  /// E_UNKNOWNITEMPATH in this order.
  Browse(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
         const Poco::XML::NamespaceSupport& namespaces);
  ~Browse() override;

  /// One "Elements" entry with Name, ItemName, IsItem and HasChildren.
  Poco::AutoPtr<Poco::XML::Element> create_browse_element(const Item& item, bool is_item, bool has_children) const;
  /// Appends the entry of the item with its properties, or nothing when the filter leaves it
  /// out; E_FAIL for a link.
  void to_xml(Poco::AutoPtr<Poco::XML::Element> response, const Item& item);

protected:
  Poco::AutoPtr<Poco::XML::Element> process() override;

private:
  std::optional<std::string> client_request_handle;
  BROWSE_FILTER browse_filter = BROWSE_FILTER::all;
  std::optional<bool> return_error_text;
  Path item_name;
};

} // namespace kx::information_model::opc
