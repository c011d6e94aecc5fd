#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kx/information_model/event/event.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/json/event_query_exception.hpp"
#include "kx/information_model/json/sql_statement_creator.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::json {

/// The reply to an event query: a page of matching events ("events", "incomplete" and, when
/// asked, "count"), or the two neighbours of one event. The query is the raw query text of the
/// request: it is split at "&" and "=" before its names and values are percent-decoded.
/// EventQueryException for bad parameters and filters; other failures pass.
nlohmann::json to_json(event::IEventDAO& dao, const Path& path, const std::string& query,
                       const PathResolver& resolver = {});

/// The event object.
nlohmann::json to_json(const event::Event& event);

/// The event an event object describes; the JSON library's errors for missing or mistyped
/// members, std::invalid_argument "Unknown symbol name." for an unknown priority or kind.
event::Event event_from_json(const nlohmann::json& object);

} // namespace kx::information_model::json
