/*
 * Answers the three subscription requests. Subscribe registers its item paths with the
 * SubscriptionHandler while it is being constructed, then replies with the server handle and, on
 * request, the current values. SubscriptionPolledRefresh reports each subscription's items that
 * changed since its last refresh and moves its expiry forward. SubscriptionCancel removes a
 * subscription, also inside its constructor. Items are looked up under a shared lock on the
 * information tree. A Subscription's mutable fields are read and written under the handler's
 * mutex. collect does the refresh work once. process then turns the result into a DOM element, or
 * reply writes it as text.
 */
#include "kx/information_model/opc/subscription.hpp"

#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>

#include <Poco/DOM/Node.h>
#include <Poco/DOM/Text.h>

#include "element_list.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/opc/error.hpp"
#include "kx/information_model/opc/names.hpp"
#include "kx/information_model/structure/item_type.hpp"
#include "kx/information_model/utility/iso8601.hpp"
#include "kx/information_model/utility/on_scope_exit.hpp"
#include "kx/information_model/utility/steady_clock.hpp"
#include "kx/information_model/utility/text_buffer.hpp"
#include "plain_xml.hpp"
#include "reply_text.hpp"

namespace kx::information_model::opc {

namespace {

// True only for an element node in the XMLDA namespace whose local name matches, so text, comments
// and elements of other namespaces are passed over by the callers.
bool is_opc_element(const Poco::XML::Node* node, const char* local_name) {
  return node->nodeType() == Poco::XML::Node::ELEMENT_NODE && node->namespaceURI() == XMLDA_NAMESPACE &&
         node->localName() == local_name;
}

// The "ItemName", "ClientItemHandle" and "Timestamp" attributes every reply item carries.
void set_item_attributes(Poco::XML::Element& element, const Item& item, const SubscriptionItem& subscribed,
                         bool with_time, std::chrono::system_clock::time_point timestamp) {
  // The name written is the path of the item found in the tree, not the text the client sent.
  element.setAttribute(names::ITEM_NAME, item.get_path().as_string());
  // ClientItemHandle is echoed only when the client gave one for this item.
  if (subscribed.client_item_handle) {
    element.setAttribute(names::CLIENT_ITEM_HANDLE_REPLY, *subscribed.client_item_handle);
  }
  // The timestamp is written only when the request options asked for item times.
  if (with_time) {
    element.setAttribute(names::TIMESTAMP, to_iso8601_string(timestamp));
  }
}

// Keeps the item of every path that names it without a link, so that polls need not resolve it
// again while it stays in the tree.
void keep_resolved(const Domain& tree, std::vector<SubscriptionItem>& items) {
  // One shared lock covers every lookup, so the tree cannot change between finding an item and
  // taking a reference to it.
  const std::shared_lock<const Domain> lock(tree);
  for (SubscriptionItem& item : items) {
    const Item* found = nullptr;
    // Paths that name nothing are left unresolved here; Subscribe::process later logs and skips
    // them.
    try {
      found = &tree.get_item(item.path, false);
    } catch (const PathNotFoundException&) {
      continue;
    }
    // Requested paths may lack the leading slash: "a/b" becomes "/a/b" so it can be compared with
    // the found item's path text.
    std::string requested = item.path.as_string();
    if (requested.empty() || requested.front() != '/') {
      requested.insert(0, "/");
    }
    // A different path means the lookup did not land on the item by that exact name, so it is not
    // kept and each poll resolves it by path again.
    if (found->get_path().as_string() == requested) {
      // Kept only when the item is owned by a shared_ptr; the weak pointer then expires once
      // nothing owns the item any more.
      if (const std::shared_ptr<const Tree> owned = found->weak_from_this().lock()) {
        item.resolved = std::static_pointer_cast<const Item>(owned);
      }
    }
  }
}

}  // namespace

// Reads every attribute before registering, so an attribute error thrown here leaves nothing in
// the handler, and a constructed Subscribe always has a registered subscription.
Subscribe::Subscribe(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
                     const Poco::XML::NamespaceSupport& namespaces, SubscriptionHandler& handler)
    : AMessage(std::move(model), request, namespaces) {
  // Read with no default, unlike the ping rate, which defaults to 0 and is clamped by
  // create_subscription.
  return_values_on_reply = get_attribute<bool>(request, names::RETURN_VALUES_ON_REPLY, std::nullopt);
  const int ping_rate = get_attribute<int>(request, names::SUBSCRIPTION_PING_RATE, 0);
  options = read_request_options(*this, request, namespaces);
  std::vector<SubscriptionItem> items;
  // Without an ItemList the subscription is created with no items.
  if (const Poco::XML::Node* list = find_child(request, names::ITEM_LIST, namespaces)) {
    // Deadband, sampling rate and buffering are read (and so checked) but have no effect.
    const float deadband = get_attribute<float>(list, names::DEADBAND, 0.0f);
    const int sampling_rate = get_attribute<int>(list, names::REQUESTED_SAMPLING_RATE, 0);
    const bool buffering = get_attribute<bool>(list, names::ENABLE_BUFFERING, false);
    for (const Poco::XML::Node* child = list->firstChild(); child != nullptr; child = child->nextSibling()) {
      if (!is_opc_element(child, "Items")) {
        continue;
      }
      // ItemName has no default; the client handle is copied as text when present and left empty
      // otherwise.
      SubscriptionItem item{Path(get_attribute<std::string>(child, names::ITEM_NAME, std::nullopt)), std::nullopt, {}};
      if (const Poco::XML::Node* handle = get_attribute(child, names::CLIENT_ITEM_HANDLE)) {
        item.client_item_handle = handle->getNodeValue();
      }
      // Per-item values are parsed only for checking, with the list-level values as their
      // defaults.
      get_attribute<float>(child, names::DEADBAND, deadband);
      get_attribute<int>(child, names::REQUESTED_SAMPLING_RATE, sampling_rate);
      get_attribute<bool>(child, names::ENABLE_BUFFERING, buffering);
      items.push_back(std::move(item));
    }
  }
  // Resolution runs before registering, so the first poll can already use kept items.
  keep_resolved(this->model->get_information_tree(), items);
  // A full handler throws E_OUTOFMEMORY, which leaves this constructor.
  subscription = handler.create_subscription(std::chrono::milliseconds(ping_rate), std::move(items));
}

Subscribe::~Subscribe() = default;

// An Items element with one ItemValue child carrying the item attributes; the Variable overload
// adds value and quality to that child.
Poco::AutoPtr<Poco::XML::Element> Subscribe::make_item(const Item& item, const SubscriptionItem& subscribed,
                                                       std::chrono::system_clock::time_point timestamp) {
  Poco::AutoPtr<Poco::XML::Element> element = document->createElement(names::ITEMS);
  Poco::AutoPtr<Poco::XML::Element> value = document->createElement(names::ITEM_VALUE);
  set_item_attributes(*value, item, subscribed, options.return_item_time, timestamp);
  element->appendChild(value);
  return element;
}

// Domains carry the current clock time as their timestamp and no value.
void Subscribe::to_xml(Poco::AutoPtr<Poco::XML::Element> list, const Domain& domain, const SubscriptionItem& item) {
  list->appendChild(make_item(domain, item, std::chrono::system_clock::now()));
}

void Subscribe::to_xml(Poco::AutoPtr<Poco::XML::Element> list, const Variable& variable,
                       const SubscriptionItem& item) {
  Poco::AutoPtr<Poco::XML::Element> element = make_item(variable, item, variable.get_timestamp());
  // The value goes inside ItemValue, found as the first and only child that make_item added.
  if (return_values_on_reply) {
    Poco::AutoPtr<Poco::XML::Element> value = create_value(variable.get_value());
    auto* item_value = static_cast<Poco::XML::Element*>(element->firstChild());
    item_value->appendChild(value);
    append_quality(*item_value, variable);
  }
  list->appendChild(element);
}

// result is the scope guard open_result returns, so whatever it does runs as process returns,
// after the item list is appended.
Poco::AutoPtr<Poco::XML::Element> Subscribe::process() {
  Poco::AutoPtr<Poco::XML::Element> response = document->createElement(names::SUBSCRIBE_RESPONSE);
  response->setAttribute(names::SERVER_SUB_HANDLE_REPLY, subscription->handle);
  const utility::OnScopeExit result = open_result(*response, names::SUBSCRIBE_RESULT, options.client_request_handle);
  Poco::AutoPtr<Poco::XML::Element> list = document->createElement(names::R_ITEM_LIST);

  const Domain& tree = model->get_information_tree();
  // The shared lock keeps the tree stable while kept items are checked and values are read.
  const std::shared_lock<const Domain> lock(tree);
  for (const SubscriptionItem& item : subscription->items) {
    const Item* found = nullptr;
    try {
      found = &resolve(tree, item);
    } catch (const PathNotFoundException&) {
      std::cerr << "error not found:" << item.path.as_string() << '\n';
      continue;
    }
    // Anything that is not a variable is written as a domain, without a value.
    if (found->get_item_type() == ITEM_TYPE::VARIABLE) {
      to_xml(list, static_cast<const Variable&>(*found), item);
    } else {
      to_xml(list, static_cast<const Domain&>(*found), item);
    }
  }
  response->appendChild(list);
  return response;
}

// Both constructors read the same attributes through the templated read_request; this one takes a
// DOM node, the other a PlainElement and no node for AMessage.
SubscriptionPolledRefresh::SubscriptionPolledRefresh(std::shared_ptr<InformationModel> model,
                                                     const Poco::XML::Node* request,
                                                     const Poco::XML::NamespaceSupport& namespaces,
                                                     SubscriptionHandler& handler)
    : AMessage(std::move(model), request, namespaces), handler(handler) {
  read_request(request);
}

SubscriptionPolledRefresh::SubscriptionPolledRefresh(std::shared_ptr<InformationModel> model,
                                                     const PlainElement& request,
                                                     const Poco::XML::NamespaceSupport& namespaces,
                                                     SubscriptionHandler& handler)
    : AMessage(std::move(model), nullptr, namespaces), handler(handler) {
  read_request(request);
}

SubscriptionPolledRefresh::~SubscriptionPolledRefresh() = default;

namespace {

// Passes the text of each ServerSubHandles child in document order; duplicates are kept and each
// occurrence is answered.
template <typename F>
void for_each_handle(const Poco::XML::Node* request, F f) {
  for (const Poco::XML::Node* child = request->firstChild(); child != nullptr; child = child->nextSibling()) {
    if (is_opc_element(child, "ServerSubHandles")) {
      f(child->innerText());
    }
  }
}

// The same walk over a PlainElement tree.
template <typename F>
void for_each_handle(const PlainElement& request, F f) {
  request.for_each_child([&f](const PlainElement& child) {
    if (child.is(XMLDA_NAMESPACE, "ServerSubHandles")) {
      f(child.inner_text());
    }
  });
}

}  // namespace

template <typename Element>
void SubscriptionPolledRefresh::read_request(const Element& request) {
  // HoldTime is read only when present; otherwise hold_time stays empty and collect does not wait.
  if (get_attribute(request, names::HOLD_TIME) != nullptr) {
    hold_time = get_attribute<std::chrono::system_clock::time_point>(request, names::HOLD_TIME, std::nullopt);
  }
  wait_time = get_attribute<int>(request, names::WAIT_TIME, 0);
  return_all_items = get_attribute<bool>(request, names::RETURN_ALL_ITEMS, false);
  options = read_request_options(*this, request, namespaces);
  // Handles stay in this message, and collect keeps pointers to the invalid ones, so a Polled must
  // not outlive the message.
  for_each_handle(request, [this](std::string handle) { handles.push_back(std::move(handle)); });
}

// Works in three steps for each handle. It copies the subscription's state under the handler
// mutex, then compares every item with that copy while holding only the tree's shared lock, then
// writes back the refresh time, expiry and answered states under the mutex. The handler mutex is
// never held while values are read from the tree.
SubscriptionPolledRefresh::Polled SubscriptionPolledRefresh::collect() const {
  if (hold_time) {
    // A hold time too far ahead is refused before any waiting.
    if (*hold_time - std::chrono::system_clock::now() > MAX_HOLD_TIME_AHEAD) {
      throw Error::E_INVALIDHOLDTIME;
    }
    // Sleeps in a loop because sleep_for can return early; a hold time already past skips the
    // wait.
    for (auto now = std::chrono::system_clock::now(); now < *hold_time; now = std::chrono::system_clock::now()) {
      std::this_thread::sleep_for(*hold_time - now);
    }
  }

  Polled polled;
  const Domain& tree = model->get_information_tree();
  const std::shared_lock<const Domain> lock(tree);
  for (const std::string& handle : handles) {
    std::shared_ptr<Subscription> subscription;
    std::chrono::system_clock::time_point since;
    std::vector<std::pair<symbol_list::QUALITY, symbol_list::LIMIT>> answered;
    {
      const std::lock_guard<std::mutex> lock(handler.mutex);
      const auto found = handler.subscriptions.find(handle);
      if (found != handler.subscriptions.end()) {
        subscription = found->second;
        // With ReturnAllItems, variables are compared with the clock's epoch, so every variable
        // modified after it is reported.
        since = return_all_items ? std::chrono::system_clock::time_point() : subscription->last_refresh;
        answered = subscription->answered;
      }
    }
    // An unknown or cancelled handle is reported back, and no subscription state changes for it.
    if (!subscription) {
      polled.invalid_handles.push_back(&handle);
      continue;
    }
    // Empty while every item was answered good without a limit: no copy for good values.
    const std::pair<symbol_list::QUALITY, symbol_list::LIMIT> good(symbol_list::QUALITY::good, symbol_list::LIMIT::none);
    // index ties each item to its entry in answered, which follows the same order as items.
    for (std::size_t index = 0; index < subscription->items.size(); ++index) {
      const SubscriptionItem& item = subscription->items[index];
      const Item* found = nullptr;
      try {
        found = &resolve(tree, item);
      } catch (const PathNotFoundException& error) {
        std::cerr << "error not found " << error.what() << '\n';
        continue;
      }
      if (found->get_item_type() == ITEM_TYPE::VARIABLE) {
        const auto& variable = static_cast<const Variable&>(*found);
        const std::pair<symbol_list::QUALITY, symbol_list::LIMIT> state(variable.get_quality(), variable.get_limit());
        // Items past the end of answered count as last answered good with no limit. Example:
        // answered is empty and a variable is now bad, so same_state is false and it is reported
        // even though unmodified.
        const bool same_state = state == (index < answered.size() ? answered[index] : good);
        // Skipped only when it has not been modified since the last refresh and its quality and
        // limit match the last answer.
        if (variable.get_modified_timestamp() <= since && same_state) {
          continue;
        }
        if (!same_state) {
          // answered grows to the full item count only once some state differs from good.
          answered.resize(subscription->items.size(), good);
          answered[index] = state;
        }
        Found& entry = polled.items.emplace_back();
        entry.path = variable.get_path().as_string();
        // Points into the subscription's item, which polled.subscriptions keeps alive.
        entry.client_item_handle = &item.client_item_handle;
        entry.timestamp = variable.get_timestamp();
        entry.value.emplace(variable.get_value());
        entry.quality = state.first;
        entry.limit = state.second;
      } else {
        // Non-variables are reported on every poll, with the current time as timestamp.
        Found& entry = polled.items.emplace_back();
        entry.path = found->get_path().as_string();
        entry.client_item_handle = &item.client_item_handle;
        entry.timestamp = std::chrono::system_clock::now();
      }
    }
    // The mutex is taken again only to publish the results; a cancel in between leaves these
    // writes on a subscription that is no longer in the map.
    const std::lock_guard<std::mutex> lock(handler.mutex);
    // Each answered poll moves expiry forward by ping_rate; with a ping rate of 0, the next sweep
    // after this moment removes it.
    subscription->expiry = utility::steady_now() + std::chrono::milliseconds(subscription->ping_rate);
    subscription->last_refresh = std::chrono::system_clock::now();
    subscription->answered = std::move(answered);
    // Keeps the client handles of its items alive.
    polled.subscriptions.push_back(std::move(subscription));
  }
  return polled;
}

// DOM form of the reply: InvalidServerSubHandles elements first, then an RItemList with one Items
// element per reported item.
Poco::AutoPtr<Poco::XML::Element> SubscriptionPolledRefresh::process() {
  Poco::AutoPtr<Poco::XML::Element> response = document->createElement(names::SUBSCRIPTION_POLLED_REFRESH_RESPONSE);
  const utility::OnScopeExit result =
      open_result(*response, names::SUBSCRIPTION_POLLED_REFRESH_RESULT, options.client_request_handle);
  const Polled polled = collect();
  for (const std::string* handle : polled.invalid_handles) {
    Poco::AutoPtr<Poco::XML::Element> invalid = document->createElement(names::INVALID_SERVER_SUB_HANDLES);
    Poco::AutoPtr<Poco::XML::Text> text = document->createTextNode(*handle);
    invalid->appendChild(text);
    response->appendChild(invalid);
  }
  Poco::AutoPtr<Poco::XML::Element> list = document->createElement(names::R_ITEM_LIST);
  for (const Found& item : polled.items) {
    Poco::AutoPtr<Poco::XML::Element> element = document->createElement(names::ITEMS);
    element->setAttribute(names::ITEM_NAME, item.path);
    // client_item_handle points at an optional: one dereference tests for presence, two give the
    // text.
    if (*item.client_item_handle) {
      element->setAttribute(names::CLIENT_ITEM_HANDLE_REPLY, **item.client_item_handle);
    }
    if (options.return_item_time) {
      element->setAttribute(names::TIMESTAMP, to_iso8601_string(item.timestamp));
    }
    // Only variables have a value, so quality is written only together with one.
    if (item.value) {
      Poco::AutoPtr<Poco::XML::Element> value = create_value(*item.value);
      element->appendChild(value);
      append_quality(*element, item.quality, item.limit);
    }
    list->appendChild(element);
  }
  response->appendChild(list);
  return response;
}

// Text form of the same reply, written without a DOM into a buffer sized at 128 bytes per item
// plus 1024.
std::string SubscriptionPolledRefresh::reply() {
  const Polled polled = collect();
  // Taken once the items are: the result's reply time follows the work.
  const std::vector<std::pair<const char*, std::string>> head = result_attributes(options.client_request_handle);
  utility::TextBuffer out(polled.items.size() * 128 + 1024);
  using namespace std::string_view_literals;
  append_envelope_start(out);
  out += "<SubscriptionPolledRefreshResponse><SubscriptionPolledRefreshResult"sv;
  for (const auto& [name, value] : head) {
    append_attribute(out, name, value);
  }
  out += "/>"sv;
  for (const std::string* handle : polled.invalid_handles) {
    out += "<InvalidServerSubHandles>"sv;
    // Handles are client text, so they are escaped.
    append_escaped(out, *handle, false);
    out += "</InvalidServerSubHandles>"sv;
  }
  // An empty list is self-closing, which is why the closing tag below is written only for a
  // non-empty list.
  out += polled.items.empty() ? "<RItemList/>"sv : "<RItemList>"sv;
  for (const Found& item : polled.items) {
    out += "<Items"sv;
    append_attribute(out, names::ITEM_NAME, item.path);
    // append_item_end finishes the Items element with handle, time, value and quality as the
    // request asked.
    append_item_end(out, *item.client_item_handle ? &**item.client_item_handle : nullptr, options.return_item_time,
                    item.timestamp, item.value, item.quality, item.limit);
  }
  if (!polled.items.empty()) {
    out += "</RItemList>"sv;
  }
  out += "</SubscriptionPolledRefreshResponse>"sv;
  append_envelope_end(out);
  return out.take();
}

// Cancelling happens while the message is constructed: the entry is erased under the handler
// mutex, and an unknown handle throws E_NOSUBSCRIPTION before any reply exists.
SubscriptionCancel::SubscriptionCancel(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
                                       const Poco::XML::NamespaceSupport& namespaces, SubscriptionHandler& handler)
    : AMessage(std::move(model), request, namespaces) {
  if (const Poco::XML::Node* client_handle = get_attribute(request, names::CLIENT_REQUEST_HANDLE)) {
    client_request_handle = client_handle->getNodeValue();
  }
  handle = get_attribute<std::string>(request, names::SERVER_SUB_HANDLE, std::nullopt);
  const std::lock_guard<std::mutex> lock(handler.mutex);
  if (handler.subscriptions.erase(handle) == 0) {
    throw Error::E_NOSUBSCRIPTION;
  }
}

SubscriptionCancel::~SubscriptionCancel() = default;

// The reply carries only the echoed ClientRequestHandle, when one was sent.
Poco::AutoPtr<Poco::XML::Element> SubscriptionCancel::process() {
  Poco::AutoPtr<Poco::XML::Element> response = document->createElement(names::SUBSCRIPTION_CANCEL_RESPONSE);
  if (client_request_handle) {
    response->setAttribute(names::CLIENT_REQUEST_HANDLE_REPLY, *client_request_handle);
  }
  return response;
}

} // namespace kx::information_model::opc
