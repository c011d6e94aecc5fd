/*
 * Tests the Contacts view: a common.Contacts domain whose inner Contacts collection holds
 * common.Contact elements and a DomainVersion counter, alongside an Ordering list of paths. The
 * fixture stores a default Contacts under a device-pattern root, so every test starts with counter
 * 0 and no contacts. stored() and elements() reach the stored outer domain and its inner
 * collection. The tests check the serialized documents, Contact field setters and getters on
 * stored copies, and the counter rules for puts, removals, failures and int32 overflow. They also
 * check which pattern types each wrap accepts and how views fail after removals.
 */
#include "kx/information_model/pattern/component/contacts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/information_model/serialization/serialization_handler.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/testsupport/error_text.hpp"

#include "pattern_test_support.hpp"

namespace kx::information_model::pattern::component {
namespace {

using kx::information_model::test::document_of;
using kx::information_model::test::version_of;
using kx::testsupport::error_of;
using nlohmann::json;

// PATTERN_TYPE|VALUE_TYPE|VALUE
constexpr std::uint32_t DOCUMENT = 26;

class ContactsPatternTest : public ::testing::Test {
protected:
  ContactsPatternTest() : model(Domain(pattern_type::DEVICE, "", std::nullopt), nullptr) {
    tree().put_domain("Contacts", Contacts().get_domain(), std::nullopt);
  }
  Domain& tree() { return model.get_information_tree(); }
  Domain& stored() { return tree().get_domain("Contacts"); }
  // The outer stored domain and the inner element collection share the name Contacts, hence the
  // doubled path.
  Domain& elements() { return tree().get_domain("Contacts/Contacts"); }
  InformationModel model;
};

TEST_F(ContactsPatternTest, NewDocumentsAndFirstContact) {
  EXPECT_EQ(document_of(Contacts().get_domain(), DOCUMENT), json::parse(R"({
    "/": {"type": "domain", "patternType": "common.Contacts"},
    "/Contacts": {"type": "domain", "patternType": "common.Collection[common.Contact]"},
    "/Contacts/DomainVersion": {"type": "variable", "valueType": "int", "value": 0, "order": 2147483647},
    "/Ordering": {"type": "variable", "valueType": "seq/path", "value": []}})"));

  Contacts contacts(stored());
  contacts.put_contact("1", Contact());
  // After one put the counter is 1. The new contact holds six empty string fields.
  EXPECT_EQ(document_of(stored(), DOCUMENT), json::parse(R"({
    "/Contacts": {"type": "domain", "patternType": "common.Contacts"},
    "/Contacts/Contacts": {"type": "domain", "patternType": "common.Collection[common.Contact]"},
    "/Contacts/Contacts/DomainVersion": {"type": "variable", "valueType": "int", "value": 1, "order": 2147483647},
    "/Contacts/Contacts/1": {"type": "domain", "patternType": "common.Contact"},
    "/Contacts/Contacts/1/Name": {"type": "variable", "valueType": "string", "value": ""},
    "/Contacts/Contacts/1/Role": {"type": "variable", "valueType": "string", "value": ""},
    "/Contacts/Contacts/1/Organization": {"type": "variable", "valueType": "string", "value": ""},
    "/Contacts/Contacts/1/Phone1": {"type": "variable", "valueType": "string", "value": ""},
    "/Contacts/Contacts/1/Phone2": {"type": "variable", "valueType": "string", "value": ""},
    "/Contacts/Contacts/1/EMailAddress": {"type": "variable", "valueType": "string", "value": ""},
    "/Contacts/Ordering": {"type": "variable", "valueType": "seq/path", "value": []}})"));
  EXPECT_TRUE(contacts.has_contact("1"));
  EXPECT_EQ(elements().get_domain("1").get_order(), 1073741823);

  contacts.remove_contact("1");
  EXPECT_FALSE(contacts.has_contact("1"));
  // One put and one removal leave the counter at 2.
  EXPECT_EQ(version_of(elements()), 2);
  EXPECT_TRUE(contacts.get_ordering().get().empty()) << "the collection never maintains the ordering";
}

TEST_F(ContactsPatternTest, ContactFieldsAndCopies) {
  Contacts contacts(stored());
  Contact own;
  own.set_name("A. Person");
  // The returned view is bound to the stored contact. Its setters reach the tree, while the later
  // change to own does not.
  Contact put = contacts.put_contact("service", own);
  put.set_role("Service");
  put.set_organization("Lab");
  put.set_primary_phone_number("+1 555 0100");
  put.set_secondary_phone_number("+1 555 0101");
  put.set_email_address("service@example.org");
  own.set_name("changed afterwards");
  Contact stored_contact = contacts.get_contact("service");
  EXPECT_EQ(stored_contact.get_name().get(), "A. Person");
  EXPECT_EQ(stored_contact.get_role().get(), "Service");
  EXPECT_EQ(stored_contact.get_organization().get(), "Lab");
  // The primary and secondary phone setters write the Phone1 and Phone2 variables.
  EXPECT_EQ(elements().get_variable("service/Phone1").get_value(), Value("+1 555 0100"));
  EXPECT_EQ(elements().get_variable("service/Phone2").get_value(), Value("+1 555 0101"));
  EXPECT_EQ(stored_contact.get_email_address().get(), "service@example.org");

  std::vector<Value> previous;
  elements().get_variable("service/Role").insert_on_changed("watch", [&](const Variable&, const Value& before) {
    previous.push_back(before);
  });
  // Writing the value already held still fires the handler once, with "Service" as the previous
  // value.
  stored_contact.set_role("Service");
  EXPECT_EQ(previous, std::vector<Value>{Value("Service")});

  // Missing, foreign and mistyped fields; setters create nothing.
  Domain& contact_domain = elements().get_domain("service");
  contact_domain.remove_variable("Phone2");
  // The setter throws and does not recreate the removed variable.
  EXPECT_THROW(stored_contact.set_secondary_phone_number("x"), PathNotFoundException);
  EXPECT_FALSE(contact_domain.has_variable("Phone2"));
  contact_domain.put_domain("Phone2", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  // A domain under a field's name makes the getter throw std::bad_cast.
  EXPECT_THROW(stored_contact.get_secondary_phone_number(), std::bad_cast);
  contact_domain.put_variable("Role", Variable(Value(std::int32_t{1}), ""), std::nullopt);
  // A mistyped field makes the setter throw, and the integer stays in place.
  EXPECT_THROW(stored_contact.set_role("x"), BadValueTypeException);
  EXPECT_EQ(contact_domain.get_variable("Role").get_value(), Value(std::int32_t{1}));

  tree().remove_domain("Contacts");
  // Removing the outer domain expires both views, so the contact view and the Contacts view throw
  // std::bad_weak_ptr.
  EXPECT_THROW(stored_contact.get_name(), std::bad_weak_ptr);
  EXPECT_THROW(contacts.put_contact("x", Contact()), std::bad_weak_ptr);
}

TEST_F(ContactsPatternTest, CounterRules) {
  Contacts contacts(stored());
  contacts.put_contact("1", Contact());
  contacts.put_contact("2", Contact());
  Contact second;
  second.set_name("second");
  contacts.put_contact("1", second);
  contacts.remove_contact("2");
  // Two puts, a replacing put and a removal take the counter from 0 to 4.
  EXPECT_EQ(version_of(elements()), 4);
  EXPECT_EQ(contacts.get_contact("1").get_name().get(), "second") << "a put replaces";

  EXPECT_EQ(error_of<std::invalid_argument>([&] { contacts.put_contact("DomainVersion", Contact()); }),
            "Invalid collection element name: DomainVersion");
  EXPECT_EQ(error_of<std::invalid_argument>([&] { contacts.remove_contact("DomainVersion"); }),
            "Invalid collection element name: DomainVersion");
  EXPECT_EQ(version_of(elements()), 4) << "the counter's own name is refused before counting";
  EXPECT_TRUE(elements().has_variable("DomainVersion"));

  EXPECT_THROW(contacts.remove_contact("2"), PathNotFoundException);
  EXPECT_EQ(version_of(elements()), 5) << "an absent removal counts, then fails";
  // A variable in the collection is no contact. has_contact answers false, while get and remove
  // throw std::bad_cast, and that removal still counts from 5 to 6.
  elements().put_variable("Note", Variable(Value("x"), ""), std::nullopt);
  EXPECT_FALSE(contacts.has_contact("Note"));
  EXPECT_THROW(contacts.get_contact("Note"), std::bad_cast);
  EXPECT_THROW(contacts.remove_contact("Note"), std::bad_cast);
  EXPECT_EQ(version_of(elements()), 6);

  // Both put and removal wrap the counter from the int32 maximum to the int32 minimum.
  elements().get_variable("DomainVersion") = Value(std::int32_t{2147483647});
  contacts.put_contact("3", Contact());
  EXPECT_EQ(version_of(elements()), -2147483647 - 1);
  elements().get_variable("DomainVersion") = Value(std::int32_t{2147483647});
  contacts.remove_contact("3");
  EXPECT_EQ(version_of(elements()), -2147483647 - 1);

  // With a double counter, put and removal throw BadValueTypeException and leave the elements as
  // they were.
  elements().put_variable("DomainVersion", Variable(Value(1.5), ""), 2147483647);
  EXPECT_THROW(contacts.put_contact("4", Contact()), BadValueTypeException);
  EXPECT_THROW(contacts.remove_contact("1"), BadValueTypeException);
  EXPECT_FALSE(contacts.has_contact("4"));
  EXPECT_TRUE(contacts.has_contact("1"));
}

TEST_F(ContactsPatternTest, WrapChecks) {
  // Wrapping the outer domain re-adds a missing counter in the inner collection, at 0 with order
  // 2147483647.
  elements().remove_variable("DomainVersion");
  Contacts wrapped(stored());
  EXPECT_EQ(version_of(elements()), 0);
  EXPECT_EQ(elements().get_variable("DomainVersion").get_order(), 2147483647);

  // A device domain stored with the element order is found, but get_contact refuses its pattern.
  elements().put_domain("device", Domain(pattern_type::DEVICE, "", std::nullopt), 1073741823);
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { wrapped.get_contact("device"); }),
            "Inapplicable pattern: common.Contact");
  EXPECT_THROW(wrapped.get_contact("absent"), PathNotFoundException);

  // A collection of contacts is neither a Contacts nor a Contact. The refused wraps add no counter
  // to it.
  Domain& other = tree().put_domain("Other", Domain(pattern_type::COLLECTION_CONTACT, "", std::nullopt), std::nullopt);
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Contacts{other}; }), "Inapplicable pattern: common.Contacts");
  EXPECT_FALSE(other.has_variable("DomainVersion"));
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Contact{other}; }), "Inapplicable pattern: common.Contact");

  // With the inner collection removed, a fresh wrap fails by path. The existing view is still
  // alive, so its calls also fail with PathNotFoundException rather than std::bad_weak_ptr.
  stored().remove_domain("Contacts");
  EXPECT_THROW(Contacts{stored()}, PathNotFoundException);
  EXPECT_THROW(wrapped.put_contact("1", Contact()), PathNotFoundException);
  EXPECT_THROW(wrapped.has_contact("1"), PathNotFoundException);
}

} // namespace
} // namespace kx::information_model::pattern::component
