/*
 * Announces a set of services over Avahi from one background thread. createService stops any
 * earlier loop and turns each ZeroconfService into a record with a shortened name and a TXT list.
 * It then creates the Avahi poll and client and starts a thread that runs the poll loop. When the
 * client runs, its state callback adds all records to one entry group and commits them. A name
 * collision, either local or on the network, renames the records and registers the whole set
 * again. Errors are logged and ask the loop to quit, and the loop's thread then frees every Avahi
 * object and record. The state lives in file-level variables shared with the callbacks.
 */
#include "kx/gateway/zeroconf.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "kx/gateway/mqtt_logger.hpp"
#include "zeroconf_names.hpp"

namespace kx::gateway {

namespace {

// Thrown when an entry group other than the tracked one reports, or when a poll already exists
// while a new one is being created.
constexpr const char* MULTIPLE_INSTANCES = "Zeroconf may have been started in multiple instances";
constexpr const char* NO_CLIENT = "no avahi client passed";
constexpr const char* NO_SERVICES = "no service description passed";

struct PublishedService {
  std::string name;
  std::string type;
  std::uint16_t port = 0;
  // The record owns this list; release_avahi frees it.
  AvahiStringList* txt = nullptr;  // none when the service has no entries
};

// Module state of the announcer. The caller's thread uses it only while no poll thread runs;
// poll_mutex guards simple_poll against being freed while another thread asks it to quit.
std::mutex poll_mutex;
AvahiSimplePoll* simple_poll = nullptr;
AvahiClient* avahi_client = nullptr;
AvahiEntryGroup* entry_group = nullptr;
// Its address is the user_data of the client and the entry group, and collisions rename its
// records in place.
std::vector<PublishedService> published_services;

// If the logger throws, the text goes to stderr instead.
void log(spdlog::level::level_enum level, const std::string& text) {
  try {
    MqttLogger::get()->log(level, text);
  } catch (const std::exception& error) {
    // No logger (for example no broker): never let this end the Avahi thread.
    std::fprintf(stderr, "%s (logger unavailable: %s)\n", text.c_str(), error.what());
  }
}

std::string client_error(AvahiClient* client) {
  // Without a client, a generic Avahi failure text is used.
  return avahi_strerror(client != nullptr ? avahi_client_errno(client) : AVAHI_ERR_FAILURE);
}

// Only asks the loop to return. The loop's own thread frees the Avahi objects afterwards.
void quit_poll() {
  std::lock_guard<std::mutex> lock(poll_mutex);
  if (simple_poll != nullptr) {
    avahi_simple_poll_quit(simple_poll);
  }
}

// Frees the group, then the client, then the poll, nulling each pointer, so a repeated call does
// nothing. The poll is freed under poll_mutex so that quit_poll never touches it once freed.
void release_avahi() {
  if (entry_group != nullptr) {
    avahi_entry_group_free(entry_group);
    entry_group = nullptr;
  }
  if (avahi_client != nullptr) {
    avahi_client_free(avahi_client);
    avahi_client = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(poll_mutex);
    if (simple_poll != nullptr) {
      avahi_simple_poll_free(simple_poll);
      simple_poll = nullptr;
    }
  }
  for (auto& record : published_services) {
    avahi_string_list_free(record.txt);
    record.txt = nullptr;
  }
  published_services.clear();
}

// Declared early because register_services and this callback call each other.
void on_entry_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* user_data);

void register_services(AvahiClient* client, std::vector<PublishedService>* records) {
  if (client == nullptr) {
    throw std::runtime_error(NO_CLIENT);
  }
  while (true) {
    if (entry_group == nullptr) {
      entry_group = avahi_entry_group_new(client, on_entry_group_state, records);
      if (entry_group == nullptr) {
        log(spdlog::level::err, "zeroconf: could not create the avahi entry group: " +
                                    client_error(client));
        quit_poll();
        return;
      }
    }
    // A group that already holds services is left alone, so calling again after the client starts
    // running does not add them twice.
    if (!avahi_entry_group_is_empty(entry_group)) {
      return;  // already registered
    }
    bool renamed = false;
    for (auto& record : *records) {
      const int result = avahi_entry_group_add_service_strlst(
          entry_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
          record.name.c_str(), record.type.c_str(), nullptr, nullptr, record.port, record.txt);
      if (result == AVAHI_ERR_COLLISION) {
        const std::string taken = record.name;
        // A local collision renames only this record. The group is reset and the loop adds the
        // whole set again, repeating until every name is free.
        zeroconf_names::next_service_name(record.name);
        log(spdlog::level::warn, "zeroconf: service name '" + taken + "' (" + record.type +
                                     ") is taken on this host, using '" + record.name + "'");
        // Removes the services already added in this pass, so the set is added again from empty.
        avahi_entry_group_reset(entry_group);
        renamed = true;
        break;
      }
      if (result < 0) {
        log(spdlog::level::err, "zeroconf: could not add service '" + record.name + "' (" +
                                    record.type + "): " + avahi_strerror(result));
        quit_poll();
        return;
      }
    }
    if (renamed) {
      continue;  // register the whole set again under the new name
    }
    // The result of publishing arrives later through on_entry_group_state.
    const int result = avahi_entry_group_commit(entry_group);
    if (result < 0) {
      log(spdlog::level::err,
          std::string("zeroconf: could not commit the services: ") + avahi_strerror(result));
      quit_poll();
    }
    return;
  }
}

void on_entry_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* user_data) {
  // When no group is tracked yet, the reporting group is adopted as the tracked one.
  if (entry_group != nullptr && entry_group != group) {
    throw std::runtime_error(MULTIPLE_INSTANCES);
  }
  if (user_data == nullptr) {
    throw std::runtime_error(NO_SERVICES);
  }
  entry_group = group;
  auto* records = static_cast<std::vector<PublishedService>*>(user_data);
  switch (state) {
    case AVAHI_ENTRY_GROUP_COLLISION: {
      // Another host announces one of the names: move the whole set to the next names.
      for (auto& record : *records) {
        const std::string taken = record.name;
        zeroconf_names::next_service_name(record.name);
        log(spdlog::level::warn, "zeroconf: service name '" + taken + "' (" + record.type +
                                     ") collides on the network, using '" + record.name + "'");
      }
      avahi_entry_group_reset(group);
      // The reset group is empty, so register_services adds and commits the renamed set.
      register_services(avahi_entry_group_get_client(group), records);
      break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
      log(spdlog::level::err, "zeroconf: registering the services failed: " +
                                  client_error(avahi_entry_group_get_client(group)));
      quit_poll();
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      break;
  }
}

void on_client_state(AvahiClient* client, AvahiClientState state, void* user_data) {
  if (client == nullptr) {
    throw std::runtime_error(NO_CLIENT);
  }
  if (user_data == nullptr) {
    throw std::runtime_error(NO_SERVICES);
  }
  auto* records = static_cast<std::vector<PublishedService>*>(user_data);
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      // Also runs after a host-name re-registration; the group emptied then is filled again here.
      register_services(client, records);
      break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
      // The daemon (re)registers its host name; register again once it runs.
      if (entry_group != nullptr) {
        avahi_entry_group_reset(entry_group);
      }
      break;
    case AVAHI_CLIENT_FAILURE:
      log(spdlog::level::err, "zeroconf: avahi client failure: " + client_error(client));
      quit_poll();
      break;
    default:
      break;
  }
}

}  // namespace

// Defined after the module state, so it is destroyed first at process exit.
std::shared_ptr<Zeroconf> Zeroconf::d;

// Created on first use. The same object is returned until close_instance drops d.
std::shared_ptr<Zeroconf> Zeroconf::getInstance() {
  if (!d) {
    d = std::shared_ptr<Zeroconf>(new Zeroconf());
  }
  return d;
}

// Drops only the static reference. The destructor, which stops the loop, runs when the last holder
// lets go.
void Zeroconf::close_instance() { d.reset(); }

// Returns true once the loop thread is started, and false for an empty list or a failed setup.
// Either way the previous announcement has ended.
bool Zeroconf::createService(const std::vector<ZeroconfService>& services) {
  if (poll_thread.joinable()) {
    // After the loop returns, its thread calls release_avahi, so joining leaves the shared state
    // empty before new records are added.
    quit_poll();
    poll_thread.join();  // the loop's end has released the old set
  }
  if (services.empty()) {
    release_avahi();
    return false;
  }
  for (const auto& service : services) {
    PublishedService record;
    record.name = zeroconf_names::shorten_service_name(service.name);
    record.type = service.type;
    record.port = service.port;
    for (const auto& [key, value] : service.txt_records) {
      const std::string entry = key + "=" + value;
      // The first entry creates the list, and each later one is prepended to it.
      record.txt = record.txt == nullptr ? avahi_string_list_new(entry.c_str(), nullptr)
                                         : avahi_string_list_add(record.txt, entry.c_str());
    }
    // Adding prepends; restore the caller's order.
    record.txt = avahi_string_list_reverse(record.txt);
    published_services.push_back(std::move(record));
  }
  {
    std::lock_guard<std::mutex> lock(poll_mutex);
    if (simple_poll != nullptr) {
      // A poll still present means the shared state is in use by another announcer.
      throw std::runtime_error(MULTIPLE_INSTANCES);
    }
    simple_poll = avahi_simple_poll_new();
  }
  if (simple_poll == nullptr) {
    log(spdlog::level::err, "zeroconf: could not create the avahi event loop");
    release_avahi();
    return false;
  }
  // The client reports its first state from inside avahi_client_new, which may already
  // register (and on failure ask the loop to quit): poll_mutex must not be held here.
  int error = 0;
  // The address of published_services becomes the callbacks' user_data.
  avahi_client = avahi_client_new(avahi_simple_poll_get(simple_poll),
                                  static_cast<AvahiClientFlags>(0), on_client_state,
                                  &published_services, &error);
  if (avahi_client == nullptr) {
    log(spdlog::level::err,
        std::string("zeroconf: could not create the avahi client: ") + avahi_strerror(error));
    release_avahi();
    return false;
  }
  // From here on the loop thread alone uses the Avahi objects, until quit_poll ends its loop.
  poll_thread = std::thread(MqttLogger::log_unhandled_exceptions("zeroconf", [this] { run_event_loop(); }, true));
  return true;
}

void Zeroconf::run_event_loop() {
  {
    // running is true for as long as the loop runs and is guarded by state_mutex for other
    // threads.
    std::lock_guard<std::mutex> lock(state_mutex);
    running = true;
  }
  avahi_simple_poll_loop(simple_poll);
  // Freeing happens on this thread, after the last callback has returned.
  release_avahi();
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    running = false;
  }
}

// Stops the loop and joins, so the thread's release_avahi has finished before the object goes
// away.
Zeroconf::~Zeroconf() {
  quit_poll();
  if (poll_thread.joinable()) {
    poll_thread.join();
  }
}

}  // namespace kx::gateway
