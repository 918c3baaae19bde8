// What every session shares, and the sessions over plain TCP (those over
// TLS: SessionTls.cpp).
#include "Session.h"

#include <nlohmann/json.hpp>

#include "SessionImpl.h"

namespace rd::service {

// Splits the target at the first '?'. The part before it is URL-decoded into the path, with an
// empty path becoming "/", and the rest is parsed as the query. The body is moved out, leaving the
// parser's message without it.
std::shared_ptr<HttpRequest> SessionBase::Facts(http::request<http::string_body>& message) {
  auto request = std::make_shared<HttpRequest>();
  request->method = std::string(message.method_string());
  const std::string_view target = message.target();
  const auto query = target.find('?');
  request->path = DecodeUrl(target.substr(0, query), false);
  if (request->path.empty()) request->path = "/";
  if (query != std::string_view::npos) request->params = ParseQuery(target.substr(query + 1));
  for (const auto& field : message) {
    request->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request->body = std::move(message.body());
  return request;
}

std::shared_ptr<http::response<http::string_body>> SessionBase::Message(HttpResponse& answer,
                                                                        bool keep, bool head) {
  // 11 is HTTP/1.1 in Beast's version encoding.
  auto message = std::make_shared<http::response<http::string_body>>(
      static_cast<http::status>(answer.status), 11);
  for (const auto& [name, value] : answer.headers) message->insert(name, value);
  if (!answer.content_type.empty()) {
    message->set(http::field::content_type, answer.content_type);
  }
  message->body() = std::move(answer.body);
  message->keep_alive(keep);
  // prepare_payload sets Content-Length from the full body before a HEAD answer drops it, so HEAD
  // reports the size a GET would send.
  message->prepare_payload();
  if (head) message->body().clear();  // the Content-Length stays
  return message;
}

std::shared_ptr<http::response<http::string_body>> SessionBase::ErrorMessage(
    int status, const std::string& text) {
  HttpResponse answer;
  answer.Set(status, nlohmann::json{{"error", text}}.dump(), "application/json");
  // Error answers always close the connection (keep false) and always carry their JSON body.
  return Message(answer, false, false);
}

int SessionBase::FailureStatus(const ErrorCode& ec, std::string& text, std::size_t head_max) {
  if (ec == http::error::header_limit) {
    text = "the request head is larger than " + std::to_string(head_max / 1024) + " KiB";
    return 431;
  }
  // An overlong Content-Length is refused as a body over the bound.
  if (ec == http::error::body_limit || ec == http::error::bad_content_length) {
    text = "the body is larger than 64 KiB";
    return 413;
  }
  if (ec == http::error::multiple_content_length) {
    text = "the Content-Length is not one number";
    return 400;
  }
  // Any other error in Beast's HTTP category is a 400. end_of_stream and partial_message mean the
  // client closed, which gets no answer (0).
  if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    text = "bad request";
    return 400;
  }
  return 0;
}

template class Session<tcp::socket>;

void StartPlainSession(ServerCore& core, tcp::socket socket) {
  // Nothing here keeps the session: it lives on through the shared pointers its queued handlers
  // capture.
  std::make_shared<Session<tcp::socket>>(core, std::move(socket))->Start();
}

}  // namespace rd::service
