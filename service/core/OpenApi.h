// The OpenAPI 3.1 description of the service's HTTP API (GET /openapi.json):
// the hand-written part (service/web/openapi.json, embedded at build time)
// completed with a path per command and the schemas of the command bodies
// and settings, made from the command catalogue (Commands.inc), so that the
// description follows the catalogue by construction.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace rd::service {

nlohmann::ordered_json OpenApiDocument();

// The document as served, made once.
const std::string& OpenApiText();

}  // namespace rd::service
