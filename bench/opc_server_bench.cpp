// Requests per second of an OPC XML-DA Read of 200 variables from 8 keep-alive clients on
// loopback, against a bare HTTP server that answers the same reply bytes and headers. While the
// OPC server is loaded, a writer takes the tree's exclusive lock every 500 ms, as a device loop
// does; its longest wait is reported.
//
// Likewise a SubscriptionPolledRefresh of one subscription of the same 200 variables, nothing
// changed since its previous poll, against a bare server answering the same poll reply.

#include <benchmark/benchmark.h>

#include "baseline_ratio.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include "kx/information_model/opc/server.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/variable.hpp"

namespace {

using namespace kx::information_model;

// Measures how many OPC XML-DA requests per second eight keep-alive clients get from the OPC
// server, and from a bare Poco server that sends back reply bytes it captured once. A single
// static Fixture builds the 200-variable model, starts the OPC server, and records its Read reply
// and its unchanged-poll reply. It then starts two bare servers that answer with those replies.
// While the OPC benchmarks run, thread 0 also runs a Writer that takes the tree's lock every 500
// ms and reports its longest wait. main pairs each OPC benchmark with its bare counterpart so a
// ratio is reported.
constexpr int VARIABLES = 200;

std::shared_ptr<InformationModel> make_model() {
  Domain root(pattern_type::ANY, "", std::nullopt);
  for (int i = 0; i < VARIABLES; ++i) {
    root.put_variable("Bench/v" + std::to_string(i), Variable(Value(21.5 + i), ""), std::nullopt);
  }
  return std::make_shared<InformationModel>(root, nullptr);
}

std::string read_request() {
  std::string items;
  for (int i = 0; i < VARIABLES; ++i) {
    items += "<Items ItemName=\"Bench/v" + std::to_string(i) + "\"/>";
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
         "<Read xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"><ItemList>" +
         items + "</ItemList></Read></soap:Body></soap:Envelope>";
}

std::string subscribe_request() {
  std::string items;
  for (int i = 0; i < VARIABLES; ++i) {
    items += "<Items ItemName=\"Bench/v" + std::to_string(i) + "\"/>";
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
         "<Subscribe xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\" ReturnValuesOnReply=\"false\" "
         "SubscriptionPingRate=\"3600000\"><ItemList>" +
         items + "</ItemList></Subscribe></soap:Body></soap:Envelope>";
}

// Takes the subscription handle as the text between ServerSubHandle=" and the next quote in the
// Subscribe reply, and puts it into a poll request for that one subscription.
std::string poll_request(const std::string& subscribe_reply) {
  const std::string key = "ServerSubHandle=\"";
  const std::string::size_type begin = subscribe_reply.find(key) + key.size();
  const std::string handle = subscribe_reply.substr(begin, subscribe_reply.find('"', begin) - begin);
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
         "<SubscriptionPolledRefresh xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\">"
         "<ServerSubHandles>" + handle + "</ServerSubHandles></SubscriptionPolledRefresh></soap:Body></soap:Envelope>";
}

// Reads the whole body before checking the status, so that a kept-alive session is left at the
// start of the next response. A status other than 200 throws, which ends the benchmark thread that
// sent the request.
std::string post(Poco::Net::HTTPClientSession& session, const std::string& body) {
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/", Poco::Net::HTTPMessage::HTTP_1_1);
  request.setContentType("text/xml; charset=utf-8");
  request.setContentLength(static_cast<std::streamsize>(body.size()));
  session.sendRequest(request) << body;
  Poco::Net::HTTPResponse response;
  std::istream& in = session.receiveResponse(response);
  std::string reply;
  Poco::StreamCopier::copyToString(in, reply);
  if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
    throw std::runtime_error("request failed");
  }
  return reply;
}

// The floor: the same reply bytes and headers, nothing parsed or built.
class FixedReply : public Poco::Net::HTTPRequestHandler {
public:
  explicit FixedReply(const std::string& reply) : reply(reply) {}
  // Reads the request body to the end before replying, so the next request on the same keep-alive
  // connection starts at the right byte.
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    std::string body;
    Poco::StreamCopier::copyToString(request.stream(), body);
    response.setContentType("text/xml; charset=utf-8");
    response.erase("Connection");
    response.sendBuffer(reply.data(), reply.size());
  }

private:
  // A reference, not a copy: the factory is built in Fixture's initializer list while the captured
  // reply is still empty. The reply is filled in the constructor body, before the bare server
  // starts.
  const std::string& reply;
};

class FixedFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
  explicit FixedFactory(const std::string& reply) : reply(reply) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new FixedReply(reply);
  }

private:
  const std::string& reply;
};

struct Fixture {
  // Members are built in declaration order, not in the order of this list. model and request exist
  // before opc, and the reply strings passed to the bare servers' factories already exist, though
  // still empty. Each bare socket binds port 0, so the system picks a free port, which bare.port()
  // later returns.
  Fixture()
      : model(make_model()),
        request(read_request()),
        opc("127.0.0.1", model),
        bare_socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64),
        bare(new FixedFactory(reply), bare_socket, new Poco::Net::HTTPServerParams),
        bare_poll_socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64),
        bare_poll(new FixedFactory(poll_reply), bare_poll_socket, new Poco::Net::HTTPServerParams) {
    opc_port = opc.start();
    Poco::Net::HTTPClientSession session("127.0.0.1", opc_port);
    reply = post(session, request);
    // Subscribing through the OPC server gives the handle the poll request needs.
    poll = poll_request(post(session, subscribe_request()));
    // The first poll answers every variable; from the second on nothing changed.
    post(session, poll);
    poll_reply = post(session, poll);
    // The bare servers start only after both replies are captured, so they never serve an empty
    // body.
    bare.start();
    bare_poll.start();
  }
  ~Fixture() {
    bare.stopAll(true);
    bare_poll.stopAll(true);
  }

  std::shared_ptr<InformationModel> model;
  std::string request;
  std::string reply;
  opc::Server opc;
  std::uint16_t opc_port = 0;
  Poco::Net::ServerSocket bare_socket;
  Poco::Net::HTTPServer bare;
  std::string poll;
  std::string poll_reply;
  Poco::Net::ServerSocket bare_poll_socket;
  Poco::Net::HTTPServer bare_poll;
};

Fixture& fixture() {
  // A function-local static is built once, by whichever benchmark thread gets here first, while
  // the other threads wait for it to finish. It is shared by all four benchmarks.
  static Fixture instance;
  return instance;
}

// Takes the exclusive lock every 500 ms and keeps the longest wait.
class Writer {
public:
  // thread is the last member declared, so it is built after mutex, wake, stopping and longest.
  // run can therefore use them as soon as the thread starts.
  explicit Writer(Domain& tree) : thread([this, &tree] { run(tree); }) {}
  ~Writer() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    thread.join();
  }
  // Converts nanoseconds to milliseconds, e.g. 2,500,000 ns gives 2.5 ms.
  double longest_wait_ms() const { return longest.load() / 1e6; }

private:
  void run(Domain& tree) {
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns the predicate's value. A 500 ms time-out with stopping still false gives
    // one more lock round. The destructor's notify ends the loop without waiting out the period.
    while (!wake.wait_for(lock, std::chrono::milliseconds(500), [this] { return stopping; })) {
      const auto begin = std::chrono::steady_clock::now();
      tree.lock();
      // Only the wait for tree.lock() is timed, not the write done while holding it.
      const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin);
      Variable& variable = tree.get_variable("Bench/v0");
      variable.set_value(variable.get_value(), CALLBACK_RESTRAIN::ALL, false);
      tree.unlock();
      // A plain load and store is enough, because this thread is the only one that writes longest.
      longest = std::max<std::int64_t>(longest.load(), waited.count());
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::atomic<std::int64_t> longest{0};
  std::thread thread;
};

void run_clients(benchmark::State& state, std::uint16_t port, const std::string& request) {
  // Each benchmark thread has its own session, so the eight threads are eight separate keep-alive
  // connections.
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  session.setKeepAlive(true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(post(session, request));
  }
  // Each thread reports its own iterations, and the threads' counts are added up for the rate.
  state.SetItemsProcessed(state.iterations());
}

void BM_OpcRead200(benchmark::State& state) {
  Fixture& f = fixture();
  std::unique_ptr<Writer> writer;
  // Only thread 0 owns a Writer, so a single writer runs for each benchmark run. Its counter is
  // set only there.
  if (state.thread_index() == 0) {
    writer = std::make_unique<Writer>(f.model->get_information_tree());
  }
  run_clients(state, f.opc_port, f.request);
  if (writer) {
    state.counters["writer_max_wait_ms"] = writer->longest_wait_ms();
  }
}

void BM_BareServerSameReply(benchmark::State& state) {
  Fixture& f = fixture();
  run_clients(state, f.bare.port(), f.request);
}

void BM_OpcPolledRefresh200Unchanged(benchmark::State& state) {
  Fixture& f = fixture();
  std::unique_ptr<Writer> writer;
  if (state.thread_index() == 0) {
    writer = std::make_unique<Writer>(f.model->get_information_tree());
  }
  run_clients(state, f.opc_port, f.poll);
  if (writer) {
    state.counters["writer_max_wait_ms"] = writer->longest_wait_ms();
  }
}

void BM_BareServerSamePollReply(benchmark::State& state) {
  Fixture& f = fixture();
  run_clients(state, f.bare_poll.port(), f.poll);
}

}  // namespace

BENCHMARK(BM_OpcRead200)->Threads(8)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_BareServerSameReply)->Threads(8)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_OpcPolledRefresh200Unchanged)->Threads(8)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_BareServerSamePollReply)->Threads(8)->UseRealTime()->MinTime(5.0);

int main(int argc, char** argv) {
  return kx::bench::run_with_baseline_ratios(
      argc, argv,
      {{"BM_OpcRead200/min_time:5.000/real_time/threads:8", "BM_BareServerSameReply/min_time:5.000/real_time/threads:8", ""},
       {"BM_OpcPolledRefresh200Unchanged/min_time:5.000/real_time/threads:8",
        "BM_BareServerSamePollReply/min_time:5.000/real_time/threads:8", ""}});
}
