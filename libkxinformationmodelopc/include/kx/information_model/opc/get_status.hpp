#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kx/information_model/opc/amessage.hpp"

namespace kx::information_model::opc {

/// Who the server is and that it runs; touches neither the model nor the subscriptions.
class GetStatus : public AMessage {
public:
  GetStatus(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
            const Poco::XML::NamespaceSupport& namespaces);
  ~GetStatus() override;

protected:
  Poco::AutoPtr<Poco::XML::Element> process() override;

private:
  std::optional<std::string> client_request_handle;
};

} // namespace kx::information_model::opc
