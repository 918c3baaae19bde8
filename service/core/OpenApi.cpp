/*
 * Builds the served OpenAPI document by parsing the embedded hand-written JSON and adding, for
 * each entry of kCommands, a POST path and two schemas: one for the request body and one for the
 * values the command sends. It also adds a CommandSettings schema that requires all of them.
 * FieldSchema turns each catalogue field into JSON Schema, FieldsOf gathers them per command, and
 * CommandPath builds the operation that refers to the Body schema. OpenApiText serialises the
 * result once.
 */
#include "OpenApi.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "OpenApiData.h"
#include "ProductVersion.h"
#include "raroredoziri/Commands.h"

namespace rd::service {
namespace {

using json = nlohmann::ordered_json;

std::string Ref(std::string_view schema) { return "#/components/schemas/" + std::string(schema); }

// A field's value as JSON Schema: a text is cut to the field's bytes in the
// scale's code page (longer texts are taken and cut); a number takes its
// property's type, and the object checks the range it accepts.
json FieldSchema(const CommandField& field) {
  // width is the field's size in bytes; it goes into the text's description and, for every type,
  // into x-field-bytes.
  const std::string bytes = std::to_string(field.width);
  switch (field.type) {
    case FieldType::Wide:
    case FieldType::Ansi:
      return {{"type", "string"},
              {"description", "text; the scale gets its first " + bytes +
                                  " bytes in its code page (no control characters)"},
              {"x-field-bytes", field.width}};
    case FieldType::I4:
      return {{"type", "integer"},
              {"minimum", std::numeric_limits<std::int32_t>::min()},
              {"maximum", std::numeric_limits<std::int32_t>::max()},
              {"x-field-bytes", field.width}};
    // I1 leaves the switch and gets the signed 8-bit range below, -128..127; a value outside the
    // enum also reaches that return.
    case FieldType::I1:
      break;
  }
  return {{"type", "integer"},
          {"minimum", std::numeric_limits<std::int8_t>::min()},
          {"maximum", std::numeric_limits<std::int8_t>::max()},
          {"x-field-bytes", field.width}};
}

json FieldsOf(const CommandInfo& command) {
  json properties = json::object();
  for (const CommandField& field : command.fields) {
    properties[std::string(field.name)] = FieldSchema(field);
  }
  return properties;
}

// The body of a command: its fields, each optional (one not named keeps the
// value last sent); other writable properties of the object are put too.
json BodySchema(const CommandInfo& command) {
  // Unlike the Values schema, nothing here is required, and extra keys may appear as long as each
  // is a string or an integer.
  return {{"type", "object"},
          {"description", "The properties " + std::string(command.method) +
                              " sends; other writable properties of the scale object are "
                              "put too, before the command runs."},
          {"properties", FieldsOf(command)},
          {"additionalProperties", {{"type", json::array({"string", "integer"})}}}};
}

// What the next command of this kind sends: every field.
json ValuesSchema(const CommandInfo& command) {
  // Every field is required and no other key is allowed: this is the shape each command's entry
  // takes in CommandSettings.
  json required = json::array();
  for (const CommandField& field : command.fields) required.push_back(std::string(field.name));
  return {{"type", "object"},
          {"properties", FieldsOf(command)},
          {"required", required},
          {"additionalProperties", false}};
}

json ErrorResponse() { return {{"$ref", "#/components/responses/Error"}}; }

json CommandPath(const CommandInfo& command) {
  const std::string method(command.method);
  json responses = {
      {"200",
       {{"description", "The scale got the command; result says how it took it (5: refused)."},
        {"content", {{"application/json", {{"schema", {{"$ref", Ref("CommandAnswer")}}}}}}}}}};
  // Each error status refers to the shared Error response, which the hand-written part has to
  // define for the reference to resolve.
  for (const char* status : {"400", "401", "403", "404", "413", "415", "503"}) {
    responses[status] = ErrorResponse();
  }
  // For a command named SetGoods this gives operationId "commandSetGoods" and a body referring to
  // #/components/schemas/SetGoodsBody.
  json operation = {
      {"operationId", "command" + method},
      {"tags", json::array({"scales"})},
      {"summary", "Puts the body's properties, then calls " + method},
      {"requestBody",
       {{"required", true},
        {"content", {{"application/json", {{"schema", {{"$ref", Ref(method + "Body")}}}}}}}}},
      {"responses", responses}};
  return {{"parameters", json::array({{{"$ref", "#/components/parameters/ScaleName"}}})},
          {"post", operation}};
}

}  // namespace

json OpenApiDocument() {
  json doc =
      json::parse(std::string_view(reinterpret_cast<const char*>(kOpenApiData), kOpenApiSize));
  doc["info"]["version"] = RD_PRODUCT_VERSION;
  json& schemas = doc["components"]["schemas"];
  json settings = {{"type", "object"},
                   {"properties", json::object()},
                   {"required", json::array()},
                   {"additionalProperties", false}};
  for (const CommandInfo& command : kCommands) {
    const std::string method(command.method);
    // Entries are set by name, so a path or schema of the same name in the hand-written part is
    // replaced by the generated one.
    doc["paths"]["/scales/{name}/commands/" + method] = CommandPath(command);
    schemas[method + "Body"] = BodySchema(command);
    schemas[method + "Values"] = ValuesSchema(command);
    settings["properties"][method] = {{"$ref", Ref(method + "Values")}};
    settings["required"].push_back(method);
  }
  schemas["CommandSettings"] = std::move(settings);
  return doc;
}

const std::string& OpenApiText() {
  // A function-local static: it is built on the first call (thread-safely, as C++11 guarantees)
  // and reused after that; if building throws, the next call tries again.
  static const std::string text = OpenApiDocument().dump();
  return text;
}

}  // namespace rd::service
