#pragma once

#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/DOM/Element.h>

namespace kx::information_model::opc {

/// Reply elements collected in order and appended to their parent at once: appending one by one
/// walks the parent's whole child list every time.
class ElementList {
public:
  void add(Poco::AutoPtr<Poco::XML::Element> element) { elements.push_back(std::move(element)); }
  bool empty() const { return elements.empty(); }

  /// Appends every collected element, in order, after the parent's present children.
  void append_to(Poco::XML::Element& parent) {
    Poco::XML::Node* next = nullptr;
    for (auto element = elements.rbegin(); element != elements.rend(); ++element) {
      if (next == nullptr) {
        parent.appendChild(*element);
      } else {
        parent.insertBefore(*element, next);
      }
      next = element->get();
    }
    elements.clear();
  }

private:
  std::vector<Poco::AutoPtr<Poco::XML::Element>> elements;
};

} // namespace kx::information_model::opc
