#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kx/information_model/opc/amessage.hpp"
#include "kx/information_model/opc/read.hpp"
#include "kx/information_model/opc/subscription_handler.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/variable.hpp"

namespace kx::information_model::opc {

/// Creates a polled subscription and answers the current state of its items. The whole request
/// is read before the subscription is entered, so a malformed one leaves nothing behind.
class Subscribe : public AMessage {
public:
  Subscribe(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
            const Poco::XML::NamespaceSupport& namespaces, SubscriptionHandler& handler);
  ~Subscribe() override;

  void to_xml(Poco::AutoPtr<Poco::XML::Element> list, const Domain& domain, const SubscriptionItem& item);
  void to_xml(Poco::AutoPtr<Poco::XML::Element> list, const Variable& variable, const SubscriptionItem& item);

protected:
  Poco::AutoPtr<Poco::XML::Element> process() override;

private:
  Poco::AutoPtr<Poco::XML::Element> make_item(const Item& item, const SubscriptionItem& subscribed,
                                              std::chrono::system_clock::time_point timestamp);

  RequestOptions options;
  bool return_values_on_reply = false;
  std::shared_ptr<Subscription> subscription;
};

/// Answers the items of the named subscriptions that changed since their previous poll (domains
/// always), after waiting for the hold time.
class SubscriptionPolledRefresh : public AMessage {
public:
  /// A hold time further ahead than this is refused with E_INVALIDHOLDTIME: every wait holds a
  /// thread of the pool the servers of a device share.
  static constexpr std::chrono::seconds MAX_HOLD_TIME_AHEAD{60};

  SubscriptionPolledRefresh(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
                            const Poco::XML::NamespaceSupport& namespaces, SubscriptionHandler& handler);
  /// The same of a request element of plain markup, which is not kept.
  SubscriptionPolledRefresh(std::shared_ptr<InformationModel> model, const PlainElement& request,
                            const Poco::XML::NamespaceSupport& namespaces, SubscriptionHandler& handler);
  ~SubscriptionPolledRefresh() override;

  /// The same reply as generate() serialised, written without building the document.
  std::string reply() override;

protected:
  Poco::AutoPtr<Poco::XML::Element> process() override;

private:
  // An item to answer: its path, client handle, time and its value unless it is a domain.
  struct Found {
    std::string path;
    const std::optional<std::string>* client_item_handle;
    std::chrono::system_clock::time_point timestamp;
    std::optional<Value> value;
    symbol_list::QUALITY quality = symbol_list::QUALITY::good;
    symbol_list::LIMIT limit = symbol_list::LIMIT::none;
  };
  // What a poll answers: the handles not in the table, in order, and the items of the others.
  struct Polled {
    std::vector<const std::string*> invalid_handles;
    std::vector<std::shared_ptr<Subscription>> subscriptions;
    std::vector<Found> items;
  };

  template <typename Element>
  void read_request(const Element& request);
  // Waits for the hold time, then under the tree's shared lock copies what changed and marks
  // the subscriptions refreshed.
  Polled collect() const;

  std::optional<std::chrono::system_clock::time_point> hold_time;
  int wait_time = 0;
  bool return_all_items = false;
  RequestOptions options;
  std::vector<std::string> handles;
  SubscriptionHandler& handler;
};

/// Removes a subscription; E_NOSUBSCRIPTION when it is not in the table.
class SubscriptionCancel : public AMessage {
public:
  SubscriptionCancel(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
                     const Poco::XML::NamespaceSupport& namespaces, SubscriptionHandler& handler);
  ~SubscriptionCancel() override;

protected:
  Poco::AutoPtr<Poco::XML::Element> process() override;

private:
  std::optional<std::string> client_request_handle;
  std::string handle;
};

} // namespace kx::information_model::opc
