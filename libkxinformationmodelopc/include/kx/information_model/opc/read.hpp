#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kx/information_model/opc/amessage.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/variable.hpp"

namespace kx::information_model::opc {

/// The options element read by Read, Write and the subscription operations.
struct RequestOptions {
  bool return_error_text = true;
  bool return_diagnostic_info = false;
  bool return_item_time = false;
  bool return_item_path = false;
  std::optional<std::string> client_request_handle;
};

/// Reads the "xmlda:Options" child of a request element; defaults when it is absent.
RequestOptions read_request_options(const AMessage& message, const Poco::XML::Node* request,
                                    const Poco::XML::NamespaceSupport& namespaces);
/// The same of a request element of plain markup.
RequestOptions read_request_options(const AMessage& message, const PlainElement& request,
                                    const Poco::XML::NamespaceSupport& namespaces);

/// The current values of the requested items, under the tree's shared lock.
class Read : public AMessage {
public:
  Read(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
       const Poco::XML::NamespaceSupport& namespaces);
  /// The same of a request element of plain markup, which is not kept.
  Read(std::shared_ptr<InformationModel> model, const PlainElement& request,
       const Poco::XML::NamespaceSupport& namespaces);
  ~Read() override;

  void to_xml(Poco::AutoPtr<Poco::XML::Element> list, const Domain& domain,
              const std::tuple<Path, std::string>& item);
  void to_xml(Poco::AutoPtr<Poco::XML::Element> list, const Variable& variable,
              const std::tuple<Path, std::string>& item);

  /// The same reply as generate() serialised, written without building the document.
  std::string reply() override;

protected:
  Poco::AutoPtr<Poco::XML::Element> process() override;

private:
  // A requested item found in the tree: its path, and its value unless it is a domain.
  struct Found {
    const std::tuple<Path, std::string>* requested;
    std::string path; // empty when it is the requested text made absolute (see path_of)
    std::optional<Value> value;
    std::chrono::system_clock::time_point timestamp;
    symbol_list::QUALITY quality = symbol_list::QUALITY::good;
    symbol_list::LIMIT limit = symbol_list::LIMIT::none;
  };

  // Under the shared lock the requested items are only resolved and their values copied, so that
  // writers wait as briefly as possible; the reply is built from the copies.
  std::vector<Found> collect() const;
  static std::string path_of(const Found& item);

  Poco::AutoPtr<Poco::XML::Element> make_item(const std::string& name, const std::tuple<Path, std::string>& requested,
                                              std::chrono::system_clock::time_point timestamp);

  RequestOptions options;
  std::vector<std::tuple<Path, std::string>> items;
};

} // namespace kx::information_model::opc
