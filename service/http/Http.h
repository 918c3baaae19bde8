// The HTTP layer as the routes see it: the facts of one request in, an
// answer out (a whole body, or an event stream written piece by piece).
// Nothing here depends on the HTTP library (HttpServer.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rd::service {

struct HttpRequest {
  std::string method;                              // HEAD is answered as GET without the body
  std::string path;                                // decoded, without the query
  std::multimap<std::string, std::string> params;  // decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // The first header of that name (any letter case).
  std::optional<std::string> Header(std::string_view name) const;
  // Every header of that name, their values joined by ", ".
  std::optional<std::string> CombinedHeader(std::string_view name) const;
  bool HasParam(const std::string& name) const { return params.count(name) != 0; }
  std::string Param(const std::string& name) const;
};

// Where an event stream writes, from any thread. Pieces go out in order; a
// client that falls kStreamBehindMax bytes behind, or takes longer than the
// write bound for one piece, is dropped.
class EventPipe {
 public:
  virtual ~EventPipe() = default;
  virtual void Write(std::string piece) = 0;
  // Ends the stream after the pieces written (the last chunk, then close).
  virtual void End() = 0;
  // `gone` runs once when the stream has ended for whatever reason (the
  // client left or was dropped, End, the server stops); at once when it
  // has. Set once.
  virtual void OnGone(std::function<void()> gone) = 0;
};

inline constexpr std::size_t kStreamBehindMax = 256 * 1024;

struct HttpResponse;

// An answer made later, from any thread: a route that waits on a scale hands
// the wait over and holds no request thread meanwhile.
class Reply {
 public:
  virtual ~Reply() = default;
  // The answer: the first call counts; later ones, and one after the client
  // left, do nothing.
  virtual void Send(HttpResponse answer) = 0;
  // `late` runs once at `deadline` unless the answer went before; it is
  // expected to Send. Set once.
  virtual void At(std::chrono::steady_clock::time_point deadline, std::function<void()> late) = 0;
  // `gone` runs once when the client leaves before its answer (at once when
  // it has left already). Set once.
  virtual void OnGone(std::function<void()> gone) = 0;
  virtual bool Gone() const = 0;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  std::string body;
  // An event stream: the head (status, headers, content type) goes out,
  // then `events` is called once, on the request thread, with the pipe its
  // pieces go through; `idle_piece` is written whenever nothing else was for
  // `idle_period`.
  std::function<void(std::shared_ptr<EventPipe>)> events;
  std::string idle_piece;
  std::chrono::milliseconds idle_period{15000};
  // An answer made later: called once, on the request thread, with the Reply
  // that sends it (nothing else of this answer is used).
  std::function<void(std::shared_ptr<Reply>)> later;

  void Set(int code, std::string text, std::string type) {
    status = code;
    body = std::move(text);
    content_type = std::move(type);
  }
};

// Answers one request; runs on one of the server's request threads.
using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// "%41+b" -> "A b" (with `plus` as space, as in a query).
std::string DecodeUrl(std::string_view text, bool plus);
// Splits "a=1&b=%20" into decoded pairs.
std::multimap<std::string, std::string> ParseQuery(std::string_view query);

}  // namespace rd::service
