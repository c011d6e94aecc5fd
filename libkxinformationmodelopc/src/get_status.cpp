/*
 * Answers a status request with a fixed description of the server. The constructor keeps the
 * request's optional client request handle. process then builds a GetStatusResponse whose Status
 * element carries start time and product version as attributes and vendor, locale and interface
 * version as child texts.
 */
#include "kx/information_model/opc/get_status.hpp"

#include <Poco/DOM/Text.h>

#include "kx/information_model/opc/names.hpp"
#include "kx/information_model/utility/on_scope_exit.hpp"

namespace kx::information_model::opc {

namespace {

const char* VENDOR_INFO = "Korvalune OPC XML DA Server";
const char* PRODUCT_VERSION = "0.0.0.1";
const char* START_TIME = "2003-05-26T20:16:45.0937500-07:00";
const char* SUPPORTED_LOCALE = "en-US";
const char* SUPPORTED_INTERFACE_VERSION = "XML_DA_Version_1_0";

}  // namespace

GetStatus::GetStatus(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
                     const Poco::XML::NamespaceSupport& namespaces)
    : AMessage(std::move(model), request, namespaces) {
  // An absent handle leaves client_request_handle at its default, which process still passes to
  // open_result.
  if (const Poco::XML::Node* handle = get_attribute(request, names::CLIENT_REQUEST_HANDLE)) {
    client_request_handle = handle->getNodeValue();
  }
}

GetStatus::~GetStatus() = default;

Poco::AutoPtr<Poco::XML::Element> GetStatus::process() {
  Poco::AutoPtr<Poco::XML::Element> response = document->createElement("GetStatusResponse");
  // Held in a named guard so that its action runs only when process returns, after Status has been
  // appended to the response.
  const utility::OnScopeExit result = open_result(*response, "GetStatusResult", client_request_handle);

  Poco::AutoPtr<Poco::XML::Element> status = document->createElement("Status");
  status->setAttribute("StartTime", START_TIME);
  status->setAttribute("ProductVersion", PRODUCT_VERSION);
  // Each pair becomes one child element holding a single text node, appended in this order.
  for (const auto& [name, text] : {std::pair{"VendorInfo", VENDOR_INFO}, std::pair{"SupportedLocaleIDs", SUPPORTED_LOCALE},
                                   std::pair{"SupportedInterfaceVersions", SUPPORTED_INTERFACE_VERSION}}) {
    Poco::AutoPtr<Poco::XML::Element> child = document->createElement(name);
    Poco::AutoPtr<Poco::XML::Text> node = document->createTextNode(text);
    child->appendChild(node);
    status->appendChild(child);
  }
  response->appendChild(status);
  return response;
}

} // namespace kx::information_model::opc
