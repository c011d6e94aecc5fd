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
  ~SubscriptionPolledRefresh() override;

  void to_xml(Poco::AutoPtr<Poco::XML::Element> list, const Domain& domain, const SubscriptionItem& item,
              const std::chrono::system_clock::time_point& since);
  void to_xml(Poco::AutoPtr<Poco::XML::Element> list, const Variable& variable, const SubscriptionItem& item,
              const std::chrono::system_clock::time_point& since);

protected:
  Poco::AutoPtr<Poco::XML::Element> process() override;

private:
  Poco::AutoPtr<Poco::XML::Element> make_item(const Item& item, const SubscriptionItem& subscribed,
                                              std::chrono::system_clock::time_point timestamp);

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
