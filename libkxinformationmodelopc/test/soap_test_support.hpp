#pragma once

#include <string>

namespace kx::information_model::opc::test {

inline const std::string DA = "xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"";

/// A SOAP 1.1 request envelope around the body content.
inline std::string envelope(const std::string& content) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body>" +
         content + "</soap:Body></soap:Envelope>";
}

} // namespace kx::information_model::opc::test
