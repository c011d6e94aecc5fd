#pragma once

namespace kx::information_model::opc {

// Namespaces of requests and replies.
inline constexpr const char* SOAP_NAMESPACE = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* XMLDA_NAMESPACE = "http://opcfoundation.org/webservices/XMLDA/1.0/";
inline constexpr const char* XSI_NAMESPACE = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char* XSD_NAMESPACE = "http://www.w3.org/2001/XMLSchema";
inline constexpr const char* VENDOR_NAMESPACE = "http://korvalune.example/xml/opcxmlda";

inline constexpr const char* XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

namespace names {

// Request names, looked up namespace-aware.
inline constexpr const char* ENVELOPE_BODY = "soap:Envelope/soap:Body";
inline constexpr const char* GET_STATUS = "xmlda:GetStatus";
inline constexpr const char* BROWSE = "xmlda:Browse";
inline constexpr const char* GET_PROPERTIES = "xmlda:GetProperties";
inline constexpr const char* READ = "xmlda:Read";
inline constexpr const char* WRITE = "xmlda:Write";
inline constexpr const char* SUBSCRIBE = "xmlda:Subscribe";
inline constexpr const char* SUBSCRIPTION_POLLED_REFRESH = "xmlda:SubscriptionPolledRefresh";
inline constexpr const char* SUBSCRIPTION_CANCEL = "xmlda:SubscriptionCancel";
inline constexpr const char* ITEM_LIST = "xmlda:ItemList";
inline constexpr const char* OPTIONS = "xmlda:Options";
inline constexpr const char* CLIENT_REQUEST_HANDLE = "xmlda:ClientRequestHandle";
inline constexpr const char* CLIENT_ITEM_HANDLE = "xmlda:ClientItemHandle";
inline constexpr const char* RETURN_ERROR_TEXT = "xmlda:ReturnErrorText";
inline constexpr const char* RETURN_DIAGNOSTIC_INFO = "xmlda:ReturnDiagnosticInfo";
inline constexpr const char* RETURN_ITEM_TIME = "xmlda:ReturnItemTime";
inline constexpr const char* RETURN_ITEM_PATH = "xmlda:ReturnItemPath";
inline constexpr const char* XSI_TYPE_REQUEST = "xsi:type";

// Reply names, written literally.
inline constexpr const char* ITEMS = "Items";
inline constexpr const char* ITEM_NAME = "ItemName";
inline constexpr const char* TIMESTAMP = "Timestamp";
inline constexpr const char* VALUE = "Value";
inline constexpr const char* XSI_TYPE = "xsi:type";
inline constexpr const char* READ_RESPONSE = "ReadResponse";
inline constexpr const char* READ_RESULT = "ReadResult";
inline constexpr const char* R_ITEM_LIST = "RItemList";
inline constexpr const char* RCV_TIME = "RcvTime";
inline constexpr const char* REPLY_TIME = "ReplyTime";
inline constexpr const char* REVISED_LOCALE_ID = "RevisedLocaleID";
inline constexpr const char* SERVER_STATE = "ServerState";

}  // namespace names

} // namespace kx::information_model::opc
