#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/NodeList.h>

#include "kx/information_model/opc/server.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/information_model/testing/sample_model.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "soap_request.hpp"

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

struct HttpAnswer {
  int exit_code = -1;
  std::string status;   // the status line
  std::string headers;  // all header lines
  std::string body;
};

/// One request with curl; the body (when not empty) is posted as it is.
inline HttpAnswer curl(const std::string& url, const std::string& body, std::vector<std::string> options = {}) {
  kx::testsupport::TempDir dir;
  std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "10"};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!body.empty()) {
    argv.insert(argv.end(), {"-X", "POST", "-H", "Content-Type: text/xml; charset=utf-8", "--data-binary",
                             "@" + dir.write("body.xml", body)});
  }
  argv.push_back(url);
  kx::testsupport::ChildProcess process(argv, {}, dir.file("out"));
  HttpAnswer answer;
  answer.exit_code = process.wait(std::chrono::seconds(20)).value_or(-1);
  std::string output = process.output();
  while (output.rfind("HTTP/1.1 100", 0) == 0 && output.find("\r\n\r\n") != std::string::npos) {
    output = output.substr(output.find("\r\n\r\n") + 4);
  }
  const std::string::size_type end = output.find("\r\n\r\n");
  if (end == std::string::npos) {
    return answer;
  }
  const std::string head = output.substr(0, end + 2);
  answer.status = head.substr(0, head.find("\r\n"));
  answer.headers = head.substr(head.find("\r\n") + 2);
  answer.body = output.substr(end + 4);
  return answer;
}

inline bool has_header(const HttpAnswer& answer, const std::string& name) {
  return std::regex_search(answer.headers, std::regex("(^|\r\n)" + name + ":", std::regex::icase));
}

inline std::string header(const HttpAnswer& answer, const std::string& name) {
  std::smatch match;
  if (std::regex_search(answer.headers, match, std::regex("(^|\r\n)" + name + ": ([^\r]*)", std::regex::icase))) {
    return match[2];
  }
  return "";
}

/// A server of the sample model on a free loopback port, with the model at hand.
struct LoopbackServer {
  LoopbackServer() : model(kx::information_model::testing::make_sample_model()), server("127.0.0.1", model) {
    url = "http://127.0.0.1:" + std::to_string(server.start()) + "/";
  }

  /// Posts the operation element in a SOAP 1.1 envelope.
  HttpAnswer post(const std::string& content) const { return curl(url, envelope(content)); }

  /// Runs the change under the tree's exclusive lock.
  template <typename Change>
  void change(Change&& change) {
    Domain& tree = model->get_information_tree();
    tree.lock();
    try {
      change(tree);
    } catch (...) {
      tree.unlock();
      throw;
    }
    tree.unlock();
  }

  std::shared_ptr<InformationModel> model;
  Server server;
  std::string url;
};

/// Stands in for a device loop: every 500 ms, under the exclusive lock, every variable of the
/// tree is written again with its own value (hooks and listeners run).
class DeviceLoop {
public:
  explicit DeviceLoop(Domain& tree) : thread([this, &tree] { run(tree); }) {}
  DeviceLoop(const DeviceLoop&) = delete;
  DeviceLoop& operator=(const DeviceLoop&) = delete;
  ~DeviceLoop() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    thread.join();
  }

  int passes() const { return passes_.load(); }

private:
  static void rewrite(Domain& domain) {
    for (const ChildEntry& child : domain.get_children()) {
      auto& item = static_cast<Item&>(*child.tree);
      if (item.get_item_type() == ITEM_TYPE::VARIABLE) {
        auto& variable = static_cast<Variable&>(item);
        variable.set_value(variable.get_value(), CALLBACK_RESTRAIN::ALL, false);
      } else if (item.get_item_type() == ITEM_TYPE::DOMAIN) {
        rewrite(static_cast<Domain&>(item));
      }
    }
  }

  void run(Domain& tree) {
    std::unique_lock<std::mutex> lock(mutex);
    while (!wake.wait_for(lock, std::chrono::milliseconds(500), [this] { return stopping; })) {
      tree.lock();
      rewrite(tree);
      tree.unlock();
      ++passes_;
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::atomic<int> passes_{0};
  std::thread thread;
};

/// The fault text of a fault answer ("code|text"), empty for any other answer.
inline std::string fault_of(const HttpAnswer& answer) {
  std::smatch match;
  if (answer.status == "HTTP/1.1 400 Bad Request" &&
      std::regex_search(answer.body, match,
                        std::regex("<soap:Fault><faultcode>([^<]*)</faultcode><faultstring>([^<]*)</faultstring>"
                                   "</soap:Fault>"))) {
    return std::string(match[1]) + "|" + std::string(match[2]);
  }
  return "";
}

/// A reply body as a document (namespace-aware), for looking at its elements.
class ReplyDocument {
public:
  explicit ReplyDocument(const std::string& body) : document(parse_request(body.data(), body.size())) {}

  /// Every element of that local name, in document order.
  std::vector<const Poco::XML::Element*> all(const std::string& local_name) const {
    std::vector<const Poco::XML::Element*> found;
    const Poco::AutoPtr<Poco::XML::NodeList> list = document->getElementsByTagNameNS("*", local_name);
    for (unsigned long i = 0; i < list->length(); ++i) {
      found.push_back(static_cast<const Poco::XML::Element*>(list->item(i)));
    }
    return found;
  }

  /// The local names of the element's child elements, in order.
  static std::vector<std::string> children(const Poco::XML::Element& element) {
    std::vector<std::string> names;
    for (const Poco::XML::Node* child = element.firstChild(); child != nullptr; child = child->nextSibling()) {
      if (child->nodeType() == Poco::XML::Node::ELEMENT_NODE) {
        names.push_back(child->localName());
      }
    }
    return names;
  }

  /// The element's attributes as "name=value" in their order.
  static std::vector<std::string> attributes(const Poco::XML::Element& element) {
    std::vector<std::string> texts;
    const Poco::AutoPtr<Poco::XML::NamedNodeMap> map = element.attributes();
    for (unsigned long i = 0; i < map->length(); ++i) {
      texts.push_back(map->item(i)->nodeName() + "=" + map->item(i)->getNodeValue());
    }
    return texts;
  }

  Poco::AutoPtr<Poco::XML::Document> document;
};

} // namespace kx::information_model::opc::test
