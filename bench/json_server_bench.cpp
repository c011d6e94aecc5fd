// Requests per second of GET /v1/items/Units/U1?maxDepth=-1 (the sample model grown to about
// 200 variables below the unit) from 8 keep-alive clients on loopback, against a bare HTTP server
// that answers a fixed chunked reply of the same size and content type.

#include <benchmark/benchmark.h>

#include <istream>
#include <memory>
#include <stdexcept>
#include <string>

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
#include <nlohmann/json.hpp>

#include "baseline_ratio.hpp"
#include "item_writer.hpp"
#include "kx/information_model/json/item_json.hpp"
#include "kx/information_model/json/server.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/information_model/testing/sample_model.hpp"

namespace {

using namespace kx::information_model;

const std::string TARGET = "/v1/items/Units/U1?maxDepth=-1";

// Builds a domain from the sample model's tree and adds the domain Units/U1/Bench with 170
// variables v0 to v169, each in degC with the value 21.5 plus its index (v3 holds 24.5). The model
// is made from that domain with a null second argument.
std::shared_ptr<InformationModel> make_model() {
  const auto sample = testing::make_sample_model();
  Domain root(sample->get_information_tree());
  root.put_domain("Units/U1/Bench", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  for (int i = 0; i < 170; ++i) {
    Variable variable(Value(21.5 + i), "bench variable");
    variable.set_engineering_unit("degC");
    root.put_variable("Units/U1/Bench/v" + std::to_string(i), variable, std::nullopt);
  }
  return std::make_shared<InformationModel>(root, nullptr);
}

// Sends one GET of TARGET on the given session and reads the whole body before it checks the
// status. Any status other than 200 throws, so a benchmark thread stops at its first failed
// request.
std::string get(Poco::Net::HTTPClientSession& session) {
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, TARGET, Poco::Net::HTTPMessage::HTTP_1_1);
  session.sendRequest(request);
  Poco::Net::HTTPResponse response;
  std::istream& in = session.receiveResponse(response);
  std::string reply;
  Poco::StreamCopier::copyToString(in, reply);
  if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
    throw std::runtime_error("request failed");
  }
  return reply;
}

// The floor: the same body, chunked, with the same content type; nothing looked up or built.
class FixedReply : public Poco::Net::HTTPRequestHandler {
public:
  explicit FixedReply(const std::string& reply) : reply(reply) {}
  void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
    response.setChunkedTransferEncoding(true);
    response.setContentType("application/json; charset=utf-8");
    response.send().write(reply.data(), static_cast<std::streamsize>(reply.size()));
  }

private:
  // This is a reference to the fixture's reply string, not a copy. It sees whatever the string
  // holds when a request arrives, and the string must outlive the bare server.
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
  // Members are built in declaration order: model, server, port, reply, bare_socket, bare. The
  // factory is given a reference to reply while reply is still empty. Only after the JSON server's
  // answer has been stored in it is the bare server started, so the bare server sends exactly the
  // same bytes. Port 0 lets the system pick a free port, and 64 is the listen backlog.
  Fixture()
      : model(make_model()),
        server("127.0.0.1", model),
        bare_socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64),
        bare(new FixedFactory(reply), bare_socket, new Poco::Net::HTTPServerParams) {
    port = server.start();
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    reply = get(session);
    bare.start();
  }
  // Stops the bare server and, with true, also aborts its open connections.
  ~Fixture() { bare.stopAll(true); }

  std::shared_ptr<InformationModel> model;
  json::Server server;
  std::uint16_t port = 0;
  std::string reply;
  Poco::Net::ServerSocket bare_socket;
  Poco::Net::HTTPServer bare;
};

// This function-local static is built once, on first use. Its initialization is thread-safe, so
// when all 8 benchmark threads call this together, only one of them constructs the fixture.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Each benchmark thread opens its own keep-alive session, so Threads(8) means 8 concurrent clients
// on loopback. The bytes are summed per thread.
void run_clients(benchmark::State& state, std::uint16_t port) {
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  session.setKeepAlive(true);
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes += get(session).size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_JsonItemsUnitWholeSubtree(benchmark::State& state) {
  Fixture& f = fixture();
  // Only the first thread sets the reply-size counter, so the value is reported once rather than
  // by every thread.
  if (state.thread_index() == 0) {
    state.counters["reply_bytes"] = static_cast<double>(f.reply.size());
  }
  run_clients(state, f.port);
}

void BM_BareServerSameReply(benchmark::State& state) { run_clients(state, fixture().bare.port()); }

// The reply text alone, as the handler writes it under the shared lock, and the same text by way
// of the JSON document.
void BM_ReplyTextOnly(benchmark::State& state) {
  // Casting -1 to size_t gives the largest depth, which corresponds to maxDepth=-1 in TARGET.
  const Item& unit = fixture().model->get_information_tree().get_item("Units/U1", false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(json::detail::write_item(unit, static_cast<std::size_t>(-1)));
  }
}

void BM_DocumentThenDump(benchmark::State& state) {
  const Item& unit = fixture().model->get_information_tree().get_item("Units/U1", false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(json::to_json(unit, static_cast<std::size_t>(-1)).dump(1, '\t'));
  }
}

}  // namespace

BENCHMARK(BM_JsonItemsUnitWholeSubtree)->Threads(8)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_BareServerSameReply)->Threads(8)->UseRealTime()->MinTime(5.0);

BENCHMARK(BM_ReplyTextOnly);
BENCHMARK(BM_DocumentThenDump);

int main(int argc, char** argv) {
  // The first two names must match the names the library generates from the registrations above,
  // including min_time, real_time and threads. If either registration changes, these strings must
  // change too.
  return kx::bench::run_with_baseline_ratios(
      argc, argv,
      {{"BM_JsonItemsUnitWholeSubtree/min_time:5.000/real_time/threads:8",
        "BM_BareServerSameReply/min_time:5.000/real_time/threads:8", ""}});
}
