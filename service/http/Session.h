// One client connection of the HTTP server (HttpServer.h), over plain TCP or
// TLS. Its reading, writing and deadlines run on its strand (on the server's
// I/O threads, one step at a time); the answer is made on a request thread,
// which hands it back for writing, or hands over a Reply that answers later
// or an EventPipe whose pieces are written as they come; neither holds a
// thread while it waits.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#ifdef RD_HTTP_TLS
#include <boost/asio/ssl.hpp>
#endif

#include "ConnectionTable.h"
#include "Http.h"
#include "HttpServer.h"
#include "WorkQueue.h"

namespace rd::service {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

// What the sessions share with their server.
struct ServerCore {
  HttpServerOptions options;
  HttpHandler handler;
  ConnectionTable table;
  WorkQueue work;
  net::io_context& io;
};

// The parts of a session that do not depend on the stream type.
class SessionBase {
 public:
  virtual ~SessionBase() = default;

 protected:
  // The request's facts from Beast's message; `keep` and `head` set too.
  static std::shared_ptr<HttpRequest> Facts(http::request<http::string_body>& message);
  // The answer as Beast's message.
  static std::shared_ptr<http::response<http::string_body>> Message(HttpResponse& answer, bool keep,
                                                                    bool head);
  static std::shared_ptr<http::response<http::string_body>> ErrorMessage(int status,
                                                                         const std::string& text);
  // What a failed read is answered with: 0 to close without an answer.
  static int FailureStatus(const ErrorCode& ec, std::string& text, std::size_t head_max);
};

template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  template <class... Args>
  Session(ServerCore& core, tcp::socket socket, Args&&... args)
      : core_(core),
        strand_(socket.get_executor()),
        stream_(std::move(socket), std::forward<Args>(args)...),
        timer_(strand_),
        answer_timer_(strand_) {}
  ~Session() override {
    if (id_ != 0) core_.table.Remove(id_);
  }

  void Start();  // on the session's strand

 private:
  class Later;
  class Pipe;
  using Self = std::shared_ptr<Session>;
  using Ms = std::chrono::milliseconds;

  tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }
  const net::any_io_executor& Strand() const { return strand_; }
  void Begin();
  void Deadline(Ms wait);
  void NoDeadline();
  void PieceBegins();  // an event stream's piece
  void WatchPieces(Ms wait);
  void WaitRequest();
  void ReadHead(Ms wait);
  void OnHead(const ErrorCode& ec);
  void ReadBody();
  void Failed(const ErrorCode& ec);
  void Dispatch();
  void Answer(const HttpRequest& request, bool keep, bool head);  // a request thread
  void Write(std::shared_ptr<http::response<http::string_body>> message, bool keep);
  // An answer made later: the client is watched while it waits, so that a
  // client that leaves ends its wait (whatever it sends meanwhile is kept for
  // its next request).
  void Await(std::shared_ptr<Later> reply);
  void Watch();
  void Watched(const ErrorCode& ec, std::size_t bytes);
  void ClientGone();
  // An event stream: the head, then each piece queued, one write at a time.
  void BeginStream(std::shared_ptr<http::response<http::empty_body>> head,
                   std::shared_ptr<Pipe> pipe, std::string idle_piece, Ms idle_period);
  void Queue(std::string piece);
  void WriteNext();
  void EndStream();
  void Idle(Ms wait);
  void WatchGone();
  void Refuse(int status, const std::string& text);
  void Linger();
  void Drain(std::shared_ptr<std::array<char, 4096>> scratch);
  void Close();

  ServerCore& core_;
  // The socket's strand: the session's handlers run one at a time, on any
  // of the I/O threads.
  const net::any_io_executor strand_;
  Stream stream_;
  net::steady_timer timer_;
  net::steady_timer answer_timer_;  // the deadline of an answer made later
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::uint64_t id_ = 0;
  std::uint64_t generation_ = 0;  // of the deadline
  bool timed_out_ = false;
  bool writing_ = false;   // an event stream's piece
  bool watching_ = false;  // the timer watches the pieces
  std::chrono::steady_clock::time_point write_began_{};
  bool closed_ = false;
  bool tls_ready_ = false;
  bool awaiting_ = false;    // a request is being answered
  bool responding_ = false;  // its answer is being written
  bool watch_pending_ = false;
  bool resume_ = false;  // the watch is cancelled for the next request
  std::weak_ptr<Later> later_;
  std::weak_ptr<Pipe> pipe_;
  std::deque<std::string> pieces_;  // an event stream's, not yet written
  std::size_t behind_ = 0;          // their bytes
  bool streaming_ = false;
  bool ending_ = false;
  std::string idle_piece_;
  Ms idle_period_{0};
  std::chrono::steady_clock::time_point last_piece_{};
  std::size_t served_ = 0;
};

// A new connection's session, started on its strand. Each kind of session is
// made in a file of its own (Session.cpp, SessionTls.cpp): the two template
// instances are the layer's costliest code to compile, and so they compile
// side by side.
void StartPlainSession(ServerCore& core, tcp::socket socket);
#ifdef RD_HTTP_TLS
void StartTlsSession(ServerCore& core, tcp::socket socket, net::ssl::context& tls);
#endif

}  // namespace rd::service
