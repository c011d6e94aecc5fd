/*
 * Tests SubscriptionHandler against a fake steady clock: when expired subscriptions are swept, how
 * handles are numbered, how ping rates are clamped, how many live subscriptions fit, and that
 * answer_request sweeps before any operation.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "kx/information_model/opc/error.hpp"
#include "kx/information_model/opc/subscription_handler.hpp"
#include "kx/information_model/utility/steady_clock.hpp"
#include "soap_request.hpp"
#include "soap_test_support.hpp"
#include "kx/information_model/testing/sample_model.hpp"

namespace {

using namespace kx::information_model;
using namespace kx::information_model::opc;
using std::chrono::milliseconds;

class RegistryTest : public ::testing::Test {
protected:
  // The fixture's now drives the handler's clock, so tests move time by hand; the destructor
  // removes the fake clock again.
  RegistryTest() {
    utility::set_steady_clock_for_testing([this] { return now; });
  }
  ~RegistryTest() override { utility::set_steady_clock_for_testing(nullptr); }

  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  SubscriptionHandler registry;
};

TEST_F(RegistryTest, TheSweepRemovesOnlyWhatExpiredBeforeNow) {
  const auto zero = registry.create_subscription(milliseconds(0));
  const auto later = registry.create_subscription(milliseconds(100));
  // At a clock reading of 1000 s the first handle is "1000000000000", and a zero rate never sets
  // last_refresh.
  EXPECT_EQ(zero->handle, "1000000000000");
  EXPECT_EQ(zero->last_refresh, std::chrono::system_clock::time_point());
  EXPECT_EQ(later->expiry, now + milliseconds(100));
  registry.remove_expired();
  // Only an expiry strictly before now is removed; one equal to now stays.
  EXPECT_EQ(registry.subscriptions.size(), 2u);  // expiry equal to now stays
  now += std::chrono::nanoseconds(1);
  registry.remove_expired();
  EXPECT_EQ(registry.subscriptions.count(zero->handle), 0u);
  now = later->expiry;
  registry.remove_expired();
  EXPECT_EQ(registry.subscriptions.size(), 1u);
  now += std::chrono::nanoseconds(1);
  registry.remove_expired();
  EXPECT_TRUE(registry.subscriptions.empty());
  // The removed ones live on with whoever holds them.
  EXPECT_EQ(later->ping_rate, 100);
}

TEST_F(RegistryTest, HandlesAreUniqueAtOneClockReadingAndRatesAreClamped) {
  std::set<std::string> handles;
  for (int i = 0; i < 3; ++i) {
    handles.insert(registry.create_subscription(milliseconds(10))->handle);
  }
  // Three subscriptions made at one clock reading get consecutive handles.
  EXPECT_EQ(handles, (std::set<std::string>{"1000000000000", "1000000000001", "1000000000002"}));
  // A negative rate is clamped to 0, and 10,000,000 ms is clamped to 3,600,000, which is one hour.
  EXPECT_EQ(registry.create_subscription(milliseconds(-5))->ping_rate, 0);
  const auto hour = registry.create_subscription(milliseconds(10'000'000));
  EXPECT_EQ(hour->ping_rate, 3'600'000);
  EXPECT_EQ(hour->expiry, now + std::chrono::hours(1));
}

TEST_F(RegistryTest, AtMost256LiveSubscriptions) {
  // Fills the table, the first subscription with rate 0 so that it expires once now moves on by 1
  // ms.
  for (std::size_t i = registry.subscriptions.size(); i < SubscriptionHandler::MAX_SUBSCRIPTIONS; ++i) {
    registry.create_subscription(milliseconds(i == 0 ? 0 : 1000));
  }
  now += milliseconds(1);
  // The expired one makes room; then the table is full.
  registry.create_subscription(milliseconds(1000));
  try {
    registry.create_subscription(milliseconds(1000));
    ADD_FAILURE();
  } catch (const Error& error) {
    // A full table throws E_OUTOFMEMORY, and the count stays at MAX_SUBSCRIPTIONS.
    EXPECT_EQ(error.get_error_code(), "E_OUTOFMEMORY");
    EXPECT_EQ(error.get_error_text(), "Ran out of memory.");
  }
  EXPECT_EQ(registry.subscriptions.size(), SubscriptionHandler::MAX_SUBSCRIPTIONS);
}

TEST_F(RegistryTest, EveryRequestSweepsFirst) {
  auto shared = std::make_shared<SubscriptionHandler>();
  shared->create_subscription(milliseconds(0));
  const auto model = kx::information_model::testing::make_sample_model();
  // A request that fails its operation still sweeps; one without a SOAP body does not get that far.
  now += milliseconds(1);
  // "<a/>" has no SOAP body, so nothing is swept; an envelope with the unknown Foo operation still
  // sweeps the expired subscription.
  answer_request(model, shared, "<a/>");
  EXPECT_FALSE(shared->subscriptions.empty());
  answer_request(model, shared, test::envelope("<Foo " + test::DA + "/>"));
  EXPECT_TRUE(shared->subscriptions.empty());
}

}  // namespace
