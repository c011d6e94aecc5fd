/*
 * Names shared by request parsing and reply writing: namespace URIs, the XML declaration, and
 * element and attribute names. Request names carry the prefixes "soap", "xmlda" or "xsi". They are
 * looked up through the request's namespace support, so a request can use any prefix bound to the
 * same URI. Reply names are written exactly as they stand.
 */
#pragma once

namespace kx::information_model::opc {

// Namespaces of requests and replies.
inline constexpr const char* SOAP_NAMESPACE = "http://schemas.xmlsoap.org/soap/envelope/";
// The namespace that the "xmlda" prefix stands for in request look-ups and in fault codes.
inline constexpr const char* XMLDA_NAMESPACE = "http://opcfoundation.org/webservices/XMLDA/1.0/";
inline constexpr const char* XSI_NAMESPACE = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char* XSD_NAMESPACE = "http://www.w3.org/2001/XMLSchema";
inline constexpr const char* VENDOR_NAMESPACE = "http://korvalune.example/xml/opcxmlda";

// serialize writes this before the document.
inline constexpr const char* XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

namespace names {

// Request names, looked up namespace-aware.
inline constexpr const char* ENVELOPE_BODY = "soap:Envelope/soap:Body";
// Operation names are matched as children of the SOAP body by namespace and local name, so
// "xmlda:" here is only the look-up key.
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
// This is the same text as XSI_TYPE. This one is resolved through the request's namespaces, while
// XSI_TYPE is written literally, so a reply must bind "xsi" itself.
inline constexpr const char* XSI_TYPE_REQUEST = "xsi:type";
inline constexpr const char* SERVER_SUB_HANDLES = "xmlda:ServerSubHandles";
inline constexpr const char* ITEM_IDS = "xmlda:ItemIDs";
inline constexpr const char* PROPERTY_NAMES = "xmlda:PropertyNames";
// VALUE is the literal reply name for the same local name.
inline constexpr const char* VALUE_REQUEST = "xmlda:Value";
inline constexpr const char* SERVER_SUB_HANDLE = "xmlda:ServerSubHandle";
// Its text must be one of the BROWSE_FILTER symbols "all", "branch" or "item". Otherwise Browse
// refuses the request with E_INVALIDFILTER.
inline constexpr const char* BROWSE_FILTER = "xmlda:BrowseFilter";
inline constexpr const char* RETURN_ALL_PROPERTIES = "xmlda:ReturnAllProperties";
inline constexpr const char* RETURN_PROPERTY_VALUES = "xmlda:ReturnPropertyValues";
inline constexpr const char* RETURN_VALUES_ON_REPLY = "xmlda:ReturnValuesOnReply";
// The ping rate is clamped to 0 .. one hour and sets the subscription's expiry.
inline constexpr const char* SUBSCRIPTION_PING_RATE = "xmlda:SubscriptionPingRate";
inline constexpr const char* DEADBAND = "xmlda:Deadband";
inline constexpr const char* REQUESTED_SAMPLING_RATE = "xmlda:RequestedSamplingRate";
inline constexpr const char* ENABLE_BUFFERING = "xmlda:EnableBuffering";
// A hold time more than 60 seconds ahead is refused with E_INVALIDHOLDTIME.
inline constexpr const char* HOLD_TIME = "xmlda:HoldTime";
inline constexpr const char* WAIT_TIME = "xmlda:WaitTime";
inline constexpr const char* RETURN_ALL_ITEMS = "xmlda:ReturnAllItems";

// Reply names, written literally.
inline constexpr const char* ITEMS = "Items";
inline constexpr const char* ITEM_NAME = "ItemName";
inline constexpr const char* TIMESTAMP = "Timestamp";
inline constexpr const char* VALUE = "Value";
// Appended only for a variable whose quality is not good or that has a limit.
inline constexpr const char* QUALITY = "Quality";
inline constexpr const char* QUALITY_FIELD = "QualityField";
inline constexpr const char* LIMIT_FIELD = "LimitField";
inline constexpr const char* XSI_TYPE = "xsi:type";
inline constexpr const char* READ_RESPONSE = "ReadResponse";
inline constexpr const char* READ_RESULT = "ReadResult";
inline constexpr const char* R_ITEM_LIST = "RItemList";
// RcvTime comes from the message's receive time. ReplyTime is taken when the guard of open_result
// runs, after the operation's work.
inline constexpr const char* RCV_TIME = "RcvTime";
inline constexpr const char* REPLY_TIME = "ReplyTime";
inline constexpr const char* REVISED_LOCALE_ID = "RevisedLocaleID";
inline constexpr const char* SERVER_STATE = "ServerState";
inline constexpr const char* BROWSE_RESPONSE = "BrowseResponse";
inline constexpr const char* BROWSE_RESULT = "BrowseResult";
inline constexpr const char* GET_PROPERTIES_RESPONSE = "GetPropertiesResponse";
inline constexpr const char* GET_PROPERTIES_RESULT = "GetPropertiesResult";
inline constexpr const char* ELEMENTS = "Elements";
inline constexpr const char* PROPERTIES = "Properties";
inline constexpr const char* PROPERTY_LISTS = "PropertyLists";
inline constexpr const char* ITEM_VALUE = "ItemValue";
inline constexpr const char* SUBSCRIBE_RESPONSE = "SubscribeResponse";
inline constexpr const char* SUBSCRIBE_RESULT = "SubscribeResult";
inline constexpr const char* SUBSCRIPTION_CANCEL_RESPONSE = "SubscriptionCancelResponse";
inline constexpr const char* SUBSCRIPTION_POLLED_REFRESH_RESPONSE = "SubscriptionPolledRefreshResponse";
// Handles not in the subscription table, listed in request order.
inline constexpr const char* INVALID_SERVER_SUB_HANDLES = "InvalidServerSubHandles";
inline constexpr const char* SUBSCRIPTION_POLLED_REFRESH_RESULT = "SubscriptionPolledRefreshResult";
inline constexpr const char* WRITE_RESPONSE = "WriteResponse";
inline constexpr const char* WRITE_RESULT = "WriteResult";

// Attribute names of requests and replies.
inline constexpr const char* NAME = "Name";
inline constexpr const char* ITEM_PATH = "ItemPath";
inline constexpr const char* IS_ITEM = "IsItem";
inline constexpr const char* HAS_CHILDREN = "HasChildren";
inline constexpr const char* DESCRIPTION = "Description";
// The _REPLY names share their local names with the qualified request names above and are written
// without a prefix.
inline constexpr const char* CLIENT_REQUEST_HANDLE_REPLY = "ClientRequestHandle";
inline constexpr const char* CLIENT_ITEM_HANDLE_REPLY = "ClientItemHandle";
inline constexpr const char* SERVER_SUB_HANDLE_REPLY = "ServerSubHandle";

}  // namespace names

} // namespace kx::information_model::opc
