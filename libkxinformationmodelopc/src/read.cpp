#include "kx/information_model/opc/read.hpp"

#include <cstring>
#include <iostream>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include <Poco/DOM/Node.h>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/opc/names.hpp"
#include "kx/information_model/utility/iso8601.hpp"
#include "kx/information_model/utility/on_scope_exit.hpp"
#include "kx/information_model/utility/same_text.hpp"
#include "plain_xml.hpp"
#include "reply_text.hpp"

namespace kx::information_model::opc {

namespace {

std::string handle_text(const Poco::XML::Node& attribute) { return attribute.getNodeValue(); }
std::string handle_text(const PlainAttribute& attribute) { return std::string(attribute.value); }

// The options of the request's "xmlda:Options" element (of the document or of plain markup).
template <typename Element>
RequestOptions options_of(const AMessage& message, const Element& element) {
  RequestOptions options;
  options.return_error_text = message.get_attribute<bool>(element, names::RETURN_ERROR_TEXT, options.return_error_text);
  options.return_diagnostic_info =
      message.get_attribute<bool>(element, names::RETURN_DIAGNOSTIC_INFO, options.return_diagnostic_info);
  options.return_item_time = message.get_attribute<bool>(element, names::RETURN_ITEM_TIME, options.return_item_time);
  options.return_item_path = message.get_attribute<bool>(element, names::RETURN_ITEM_PATH, options.return_item_path);
  if (const auto* handle = message.get_attribute(element, names::CLIENT_REQUEST_HANDLE)) {
    options.client_request_handle = handle_text(*handle);
  }
  return options;
}

// The path and client handle of an Items element; the names as get_attribute takes them.
template <typename Element, typename Name>
std::tuple<Path, std::string> item_of(const AMessage& message, const Element& element, const Name& item_name,
                                      const Name& client_item_handle) {
  Path path(message.get_attribute<std::string>(element, item_name, std::string(".")));
  return {std::move(path), message.get_attribute<std::string>(element, client_item_handle, std::string())};
}

// The same of plain markup, the texts taken from the attributes' views, the item written in place
// (every move of a short text is a copy).
void add_item_of(std::vector<std::tuple<Path, std::string>>& items, const AMessage& message,
                 const PlainElement& element, const AMessage::AttributeName& item_name,
                 const AMessage::AttributeName& client_item_handle) {
  const PlainAttribute* name = message.get_attribute(element, item_name);
  const PlainAttribute* handle = message.get_attribute(element, client_item_handle);
  items.emplace_back(name == nullptr ? std::string_view(".") : name->value,
                     handle == nullptr ? std::string_view() : handle->value);
}

// The first child element of that qualified name ("xmlda:ItemList").
std::optional<PlainElement> find_plain_child(const PlainElement& element, const std::string& name,
                                             const Poco::XML::NamespaceSupport& namespaces) {
  const std::string::size_type colon = name.find(':');
  const std::string& uri = namespaces.getURI(colon == std::string::npos ? std::string() : name.substr(0, colon));
  const std::string_view local = std::string_view(name).substr(colon == std::string::npos ? 0 : colon + 1);
  std::optional<PlainElement> found;
  element.for_each_child([&](const PlainElement& child) {
    if (!found && child.is(uri, local)) {
      found = child;
    }
  });
  return found;
}

}  // namespace

RequestOptions read_request_options(const AMessage& message, const Poco::XML::Node* request,
                                    const Poco::XML::NamespaceSupport& namespaces) {
  const Poco::XML::Node* element = find_child(request, names::OPTIONS, namespaces);
  return element == nullptr ? RequestOptions() : options_of(message, element);
}

RequestOptions read_request_options(const AMessage& message, const PlainElement& request,
                                    const Poco::XML::NamespaceSupport& namespaces) {
  const std::optional<PlainElement> element = find_plain_child(request, names::OPTIONS, namespaces);
  return element ? options_of(message, *element) : RequestOptions();
}

Read::Read(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
           const Poco::XML::NamespaceSupport& namespaces)
    : AMessage(std::move(model), request, namespaces), options(read_request_options(*this, request, namespaces)) {
  const Poco::XML::Node* list = find_child(request, names::ITEM_LIST, namespaces);
  if (list == nullptr) {
    return;
  }
  const std::string item_name = names::ITEM_NAME;
  const std::string client_item_handle = names::CLIENT_ITEM_HANDLE;
  for (const Poco::XML::Node* child = list->firstChild(); child != nullptr; child = child->nextSibling()) {
    if (child->nodeType() != Poco::XML::Node::ELEMENT_NODE || child->namespaceURI() != XMLDA_NAMESPACE ||
        child->localName() != names::ITEMS) {
      continue;
    }
    items.push_back(item_of(*this, child, item_name, client_item_handle));
  }
}

Read::Read(std::shared_ptr<InformationModel> model, const PlainElement& request,
           const Poco::XML::NamespaceSupport& namespaces)
    : AMessage(std::move(model), nullptr, namespaces), options(read_request_options(*this, request, namespaces)) {
  const std::optional<PlainElement> list = find_plain_child(request, names::ITEM_LIST, namespaces);
  if (!list) {
    return;
  }
  items.reserve(list->descendants());
  const AttributeName item_name = attribute_name(names::ITEM_NAME);
  const AttributeName client_item_handle = attribute_name(names::CLIENT_ITEM_HANDLE);
  std::string_view namespace_uri = XMLDA_NAMESPACE;
  const std::string_view items_name = names::ITEMS;
  list->for_each_child([&](const PlainElement& child) {
    if (child.is(namespace_uri, items_name)) {
      // The next items name the namespace through the same declaration, in the request's text.
      namespace_uri = child.uri();
      add_item_of(items, *this, child, item_name, client_item_handle);
    }
  });
}

Read::~Read() = default;

Poco::AutoPtr<Poco::XML::Element> Read::make_item(const std::string& name, const std::tuple<Path, std::string>& requested,
                                                  std::chrono::system_clock::time_point timestamp) {
  Poco::AutoPtr<Poco::XML::Element> element = document->createElement(names::ITEMS);
  element->setAttribute(names::ITEM_NAME, name);
  if (!std::get<1>(requested).empty()) {
    element->setAttribute("ClientItemHandle", std::get<1>(requested));
  }
  if (options.return_item_time) {
    element->setAttribute(names::TIMESTAMP, to_iso8601_string(timestamp));
  }
  return element;
}

void Read::to_xml(Poco::AutoPtr<Poco::XML::Element> list, const Domain& domain,
                  const std::tuple<Path, std::string>& item) {
  list->appendChild(make_item(domain.get_path().as_string(), item, std::chrono::system_clock::now()));
}

void Read::to_xml(Poco::AutoPtr<Poco::XML::Element> list, const Variable& variable,
                  const std::tuple<Path, std::string>& item) {
  Poco::AutoPtr<Poco::XML::Element> element = make_item(variable.get_path().as_string(), item, variable.get_timestamp());
  Poco::AutoPtr<Poco::XML::Element> value = create_value(variable.get_value());
  element->appendChild(value);
  append_quality(*element, variable);
  list->appendChild(element);
}

namespace {

// Resolves the plain names of a requested path from the root, the domain of all but the last
// name shared with the previous item: the found item and its path. Null when the general walk
// must decide (a link on the way or at the end, "." or "..", the tree not being the root);
// not_found when a name has no child, as the general walk reports it.
class NameWalk {
public:
  explicit NameWalk(const Item& root) : root_(root.get_parent() == nullptr ? &root : nullptr) {}

  const Item* find(const std::string& text, bool& not_found) {
    not_found = false;
    if (root_ == nullptr || text.empty()) {
      return nullptr;
    }
    const std::string_view names = std::string_view(text).substr(text.front() == '/' ? 1 : 0);
    if (names.empty()) {
      return nullptr;
    }
    const std::string_view::size_type slash = names.rfind('/');
    const std::string_view prefix = slash == std::string_view::npos ? std::string_view() : names.substr(0, slash);
    const std::string_view last = slash == std::string_view::npos ? names : names.substr(slash + 1);
    if (!cached_ || !utility::same_text(prefix, prefix_)) {
      cached_ = false;
      parent_ = walk(prefix, not_found);
      if (parent_ == nullptr) {
        return nullptr;
      }
      prefix_ = prefix;
      cached_ = true;
    }
    return step(*parent_, last, not_found);
  }

private:
  // The child of that name unless it is a link or the name is "." or "..".
  static const Item* step(const Item& current, std::string_view name, bool& not_found) {
    if (name == Path::SELF_LINK || name == Path::PARENT_LINK) {
      return nullptr;
    }
    const Tree* child = current.find_child(name);
    if (child == nullptr) {
      not_found = true;
      return nullptr;
    }
    const auto* item = static_cast<const Item*>(child);
    return item->get_item_type() == ITEM_TYPE::LINK ? nullptr : item;
  }

  // The domain a plain name path leads to, null when the general walk must decide.
  const Item* walk(std::string_view names, bool& not_found) const {
    const Item* current = root_;
    while (!names.empty()) {
      const std::string_view::size_type slash = names.find('/');
      const std::string_view name = names.substr(0, slash);
      names = slash == std::string_view::npos ? std::string_view() : names.substr(slash + 1);
      current = step(*current, name, not_found);
      if (current == nullptr) {
        return nullptr;
      }
    }
    return current;
  }

  const Item* root_;
  std::string_view prefix_;
  const Item* parent_ = nullptr;
  bool cached_ = false;
};

} // namespace

std::vector<Read::Found> Read::collect() const {
  std::vector<Found> found;
  found.reserve(items.size());
  {
    const Domain& tree = model->get_information_tree();
    const std::shared_lock<const Domain> lock(tree);
    NameWalk names(tree);
    for (const auto& requested : items) {
      const std::string& text = std::get<0>(requested).as_string();
      bool not_found = false;
      const Item* item = names.find(text, not_found);
      // Plain names from the root, no link followed: the item's path is the requested one.
      std::string path;
      if (item == nullptr && !not_found) {
        try {
          item = &tree.get_item(std::get<0>(requested), false);
        } catch (const PathNotFoundException&) {
          not_found = true;
        }
        if (item != nullptr) {
          path = item->get_path().as_string();
        }
      }
      if (not_found) {
        std::cerr << "error not found: " << text << '\n';
        continue;
      }
      // Written in place: every move of a short text is a copy.
      if (item->get_item_type() == ITEM_TYPE::VARIABLE) {
        const auto& variable = static_cast<const Variable&>(*item);
        Found& entry = found.emplace_back();
        entry.requested = &requested;
        if (!path.empty()) {
          entry.path = std::move(path);
        }
        entry.value.emplace(variable.get_value());
        entry.timestamp = variable.get_timestamp();
        entry.quality = variable.get_quality();
        entry.limit = variable.get_limit();
      } else if (item->get_item_type() == ITEM_TYPE::DOMAIN) {
        Found& entry = found.emplace_back();
        entry.requested = &requested;
        entry.path = std::move(path);
        entry.timestamp = std::chrono::system_clock::now();
      }
    }
  }
  return found;
}

std::string Read::path_of(const Found& item) {
  if (!item.path.empty()) {
    return item.path;
  }
  const std::string& text = std::get<0>(*item.requested).as_string();
  return text.front() == '/' ? text : '/' + text;
}

Poco::AutoPtr<Poco::XML::Element> Read::process() {
  Poco::AutoPtr<Poco::XML::Element> response = document->createElement(names::READ_RESPONSE);
  const utility::OnScopeExit result = open_result(*response, names::READ_RESULT, options.client_request_handle);
  const std::vector<Found> found = collect();
  Poco::AutoPtr<Poco::XML::Element> list = document->createElement(names::R_ITEM_LIST);
  // Built from the back, each in front of the previous one: appending walks the whole child list.
  for (auto item = found.rbegin(); item != found.rend(); ++item) {
    Poco::AutoPtr<Poco::XML::Element> element = make_item(path_of(*item), *item->requested, item->timestamp);
    if (item->value) {
      Poco::AutoPtr<Poco::XML::Element> value = create_value(*item->value);
      element->appendChild(value);
      append_quality(*element, item->quality, item->limit);
    }
    list->insertBefore(element, list->firstChild());
  }
  response->appendChild(list);
  return response;
}

std::string Read::reply() {
  // The head is written first with the time of the start as the reply time, which is written
  // over once the items are: the result's reply time follows the work.
  std::vector<std::pair<const char*, std::string>> head = result_attributes(options.client_request_handle);
  std::string* reply_time = nullptr;
  for (auto& [name, value] : head) {
    if (std::string_view(name) == names::REPLY_TIME) {
      reply_time = &value;
    }
  }
  const std::vector<Found> found = collect();
  utility::TextBuffer out(found.size() * 96 + 1024);
  using namespace std::string_view_literals;
  append_envelope_start(out);
  out += "<ReadResponse><ReadResult"sv;
  std::size_t reply_time_at = 0;
  for (const auto& [name, value] : head) {
    if (&value == reply_time) {
      reply_time_at = out.size() + std::strlen(name) + 3;
    }
    append_attribute(out, name, value);
  }
  const std::size_t head_size = out.size();
  out += found.empty() ? "/><RItemList/>"sv : "/><RItemList>"sv;
  for (const Found& item : found) {
    // Path texts hold only name characters, dots and slashes: nothing to escape.
    out += "<Items ItemName=\""sv;
    if (item.path.empty()) {
      const std::string& text = std::get<0>(*item.requested).as_string();
      if (text.front() != '/') {
        out += '/';
      }
      out += text;
    } else {
      out += item.path;
    }
    out += '"';
    const std::string& handle = std::get<1>(*item.requested);
    append_item_end(out, handle.empty() ? nullptr : &handle, options.return_item_time, item.timestamp, item.value,
                    item.quality, item.limit);
  }
  if (!found.empty()) {
    out += "</RItemList>"sv;
  }
  out += "</ReadResponse>"sv;
  append_envelope_end(out);
  std::string text = out.take();
  // The time texts have nothing to escape; one of another length is written by rebuilding the head.
  const std::string now = to_iso8601_string(std::chrono::system_clock::now());
  if (reply_time != nullptr && now.size() == reply_time->size()) {
    text.replace(reply_time_at, now.size(), now);
  } else if (reply_time != nullptr) {
    *reply_time = now;
    std::string rebuilt;
    append_envelope_start(rebuilt);
    rebuilt += "<ReadResponse><ReadResult"sv;
    for (const auto& [name, value] : head) {
      append_attribute(rebuilt, name, value);
    }
    text.replace(0, head_size, rebuilt);
  }
  return text;
}

} // namespace kx::information_model::opc
