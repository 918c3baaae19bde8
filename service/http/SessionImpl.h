// The template part of Session.h.
#pragma once

#include <type_traits>

#include "SessionLater.h"

namespace rd::service {

template <class Stream>
void Session<Stream>::Start() {
  // dispatch runs Begin at once when already on the strand, and otherwise queues it there.
  net::dispatch(strand_, [self = this->shared_from_this()] { self->Begin(); });
}

template <class Stream>
void Session<Stream>::Begin() {
  ErrorCode ec;
  Socket().set_option(tcp::no_delay(true), ec);
  const auto peer = Socket().remote_endpoint(ec);
  const std::string address = ec ? std::string() : peer.address().to_string();
  // The table's close callback holds only a weak pointer and posts to the strand, so CloseAll from
  // another thread neither keeps the session alive nor touches it off its strand.
  std::weak_ptr<Session> weak = this->shared_from_this();
  id_ = core_.table.Admit(address, [weak, strand = Strand()] {
    net::post(strand, [weak] {
      if (auto self = weak.lock()) self->Close();
    });
  });
  // Admit gives 0 when the per-address or total bound is reached. A TLS connection has no
  // handshake yet, so it cannot be told 503 and is just closed.
  if (id_ == 0) {
    if constexpr (kTls) return Close();
    return Refuse(503, "too many connections");
  }
  if constexpr (kTls) {
    // The handshake is bounded by the idle wait: a timeout cancels the socket, the handshake
    // fails, and the session closes.
    Deadline(Ms(core_.options.limits.idle));
    stream_.async_handshake(Stream::server, [self = this->shared_from_this()](const ErrorCode& e) {
      if (e) return self->Close();
      self->tls_ready_ = true;
      self->WaitRequest();
    });
  } else {
    WaitRequest();
  }
}

template <class Stream>
void Session<Stream>::Deadline(Ms wait) {
  // Each deadline takes a new generation. A completion from an older deadline, or from one ended
  // by NoDeadline, finds another generation_ and does nothing. A timeout only cancels the socket,
  // so the pending read fails and Failed sees timed_out_.
  const std::uint64_t generation = ++generation_;
  watching_ = false;
  timed_out_ = false;
  timer_.expires_after(wait);
  timer_.async_wait([self = this->shared_from_this(), generation](const ErrorCode& ec) {
    if (ec || generation != self->generation_) return;
    self->timed_out_ = true;
    ErrorCode ignored;
    self->Socket().cancel(ignored);
  });
}

template <class Stream>
void Session<Stream>::NoDeadline() {
  ++generation_;
  watching_ = false;
  timer_.cancel();
}

// An event stream's pieces share one deadline: each piece notes when its
// write began, and the timer, set once and again only while pieces go on,
// ends a write that took longer than write_wait. (A timer set and cancelled
// per piece cost the I/O thread two more completions per event.)
template <class Stream>
void Session<Stream>::PieceBegins() {
  write_began_ = std::chrono::steady_clock::now();
  writing_ = true;
  if (!watching_) WatchPieces(Ms(core_.options.limits.write_wait));
}

template <class Stream>
void Session<Stream>::WatchPieces(Ms wait) {
  const std::uint64_t generation = ++generation_;
  watching_ = true;
  timed_out_ = false;
  timer_.expires_after(wait);
  timer_.async_wait([self = this->shared_from_this(), generation](const ErrorCode& ec) {
    if (generation != self->generation_) return;  // the timer serves a deadline of its own now
    self->watching_ = false;
    if (ec || !self->writing_) return;
    const auto due = self->write_began_ + self->core_.options.limits.write_wait;
    const auto now = std::chrono::steady_clock::now();
    // Example: write_wait 10 s, and the timer fires at t=10 s while the current piece began at t=7
    // s. due is then 17 s, so the timer is re-armed for 7 s instead of cutting that write short.
    if (now < due) return self->WatchPieces(std::chrono::ceil<Ms>(due - now));
    self->timed_out_ = true;
    ErrorCode ignored;
    self->Socket().cancel(ignored);
  });
}

template <class Stream>
void Session<Stream>::WaitRequest() {
  if (closed_) return;
  core_.table.SetWaiting(id_, true);
  // A fresh parser for each request, since a Beast parser reads one message; the limits are set
  // before any read.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_.options.head_max));
  parser_->body_limit(core_.options.body_max);
  const auto& limits = core_.options.limits;
  // Bytes left from an earlier read (pipelined, or read during a watch) are a request already
  // begun, so only the request bound applies.
  if (buffer_.size() > 0) return ReadHead(limits.request);
  if constexpr (kTls) {
    // Bytes may wait inside the TLS layer, where the socket cannot show them.
    ReadHead(std::max(limits.idle, limits.request));
  } else {
    // Plain TCP waits for readability under the idle bound. The request bound starts only once the
    // first byte is there.
    Deadline(limits.idle);
    Socket().async_wait(tcp::socket::wait_read,
                        [self = this->shared_from_this()](const ErrorCode& ec) {
                          if (ec) return self->Close();
                          self->ReadHead(self->core_.options.limits.request);
                        });
  }
}

template <class Stream>
void Session<Stream>::ReadHead(Ms wait) {
  Deadline(wait);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = this->shared_from_this()](const ErrorCode& ec, std::size_t) { self->OnHead(ec); });
}

template <class Stream>
void Session<Stream>::OnHead(const ErrorCode& ec) {
  if (ec) return Failed(ec);
  // Chunked bodies are refused, so only bodies with a Content-Length are read.
  if (parser_->chunked()) return Refuse(411, "send the body with a Content-Length");
  const auto expect = parser_->get()[http::field::expect];
  // 100 Continue is sent only while a body is still due. If the whole body already arrived, the
  // parser is done and the interim answer is skipped.
  if (beast::iequals(expect, "100-continue") && !parser_->is_done()) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(stream_, net::buffer(kContinue),
                     [self = this->shared_from_this()](const ErrorCode& e, std::size_t) {
                       if (e) return self->Failed(e);
                       self->ReadBody();
                     });
    return;
  }
  ReadBody();
}

template <class Stream>
void Session<Stream>::ReadBody() {
  http::async_read(stream_, buffer_, *parser_,
                   [self = this->shared_from_this()](const ErrorCode& ec, std::size_t) {
                     if (ec) return self->Failed(ec);
                     self->Dispatch();
                   });
}

template <class Stream>
void Session<Stream>::Failed(const ErrorCode& ec) {
  if (closed_) return;
  if (timed_out_) {
    // A timeout before any byte closes silently (an idle client); once bytes arrived, the client
    // gets 408.
    const bool started = buffer_.size() > 0 || (parser_ && parser_->got_some());
    if (!started) return Close();
    return Refuse(408, "the request took too long to arrive");
  }
  std::string text;
  const int status = FailureStatus(ec, text, core_.options.head_max);
  if (status == 0) return Close();
  Refuse(status, text);
}

template <class Stream>
void Session<Stream>::Dispatch() {
  NoDeadline();
  core_.table.SetWaiting(id_, false);
  auto& message = parser_->get();
  // Example: keep_alive_max 1000 and served_ 999 before this request give 1000 < 1000, which is
  // false, so the 1000th answer closes the connection.
  const bool keep = message.keep_alive() && served_ + 1 < core_.options.keep_alive_max;
  const bool head = message.method() == http::verb::head;
  auto request = Facts(message);
  ++served_;
  awaiting_ = true;
  auto self = this->shared_from_this();
  // Push fails once the queue is stopped, as in Stop; the request is then dropped along with the
  // connection.
  if (!core_.work.Push([self, request, keep, head] { self->Answer(*request, keep, head); })) {
    Close();
  }
}

template <class Stream>
void Session<Stream>::Answer(const HttpRequest& request, bool keep, bool head) {
  HttpResponse answer;
  try {
    // Runs on a request thread. An exception replaces whatever the handler had set with a generic
    // 500 JSON answer.
    core_.handler(request, answer);
  } catch (const std::exception&) {
    answer = HttpResponse{};
    answer.Set(500, R"({"error":"internal error"})", "application/json");
  }
  if (answer.events) {
    auto head = std::make_shared<http::response<http::empty_body>>(
        static_cast<http::status>(answer.status), 11);
    for (const auto& [name, value] : answer.headers) head->insert(name, value);
    head->set(http::field::content_type, answer.content_type);
    head->chunked(true);
    head->keep_alive(false);
    auto pipe = std::make_shared<Pipe>(this->shared_from_this());
    // BeginStream is queued on the strand before the handler's callback gets the pipe, so any
    // piece the callback writes is posted after it and queued behind the stream's head.
    net::post(Strand(), [self = this->shared_from_this(), head, pipe,
                         idle_piece = answer.idle_piece, idle_period = answer.idle_period] {
      self->BeginStream(head, pipe, idle_piece, std::chrono::duration_cast<Ms>(idle_period));
    });
    answer.events(pipe);
    return;
  }
  if (answer.later) {
    auto reply =
        std::make_shared<Later>(this->shared_from_this(), keep, head, std::move(answer.headers));
    // Await is queued on the strand before the handler receives the Reply, so it runs before any
    // Write the Reply posts.
    net::post(Strand(), [self = this->shared_from_this(), reply] { self->Await(reply); });
    answer.later(reply);
    return;
  }
  auto message = Message(answer, keep, head);
  net::post(Strand(),
            [self = this->shared_from_this(), message, keep] { self->Write(message, keep); });
}

template <class Stream>
void Session<Stream>::Write(std::shared_ptr<http::response<http::string_body>> message, bool keep) {
  if (closed_) return;
  awaiting_ = false;
  responding_ = true;
  later_.reset();
  // Ends a pending At deadline for this answer.
  answer_timer_.cancel();
  Deadline(Ms(core_.options.limits.write_wait));
  http::async_write(
      stream_, *message,
      [self = this->shared_from_this(), message, keep](const ErrorCode& ec, std::size_t) {
        self->responding_ = false;
        if (ec || !keep) return self->Close();
        // With no watch read pending, the next request is awaited the usual way.
        if (!self->watch_pending_) return self->WaitRequest();
        if (self->buffer_.size() > 0) {
          // The next request came while this one waited: the watch ends and
          // the request is read.
          self->resume_ = true;
          ErrorCode ignored;
          self->Socket().cancel(ignored);
          return;
        }
        // The watch's read goes on as the wait for the next request.
        self->core_.table.SetWaiting(self->id_, true);
        self->Deadline(self->core_.options.limits.idle);
      });
}

template <class Stream>
void Session<Stream>::Refuse(int status, const std::string& text) {
  if (closed_) return;
  if constexpr (kTls) {
    // Before the handshake ends there is no TLS channel to write a refusal on.
    if (!tls_ready_) return Close();
  }
  core_.table.SetWaiting(id_, false);
  auto message = ErrorMessage(status, text);
  Deadline(Ms(2000));
  http::async_write(stream_, *message,
                    [self = this->shared_from_this(), message](const ErrorCode&, std::size_t) {
                      self->Linger();
                    });
}

// After a refusal: the sending side ends and what the client still sends is
// read for up to 2 s, so that the answer is not lost to a reset.
template <class Stream>
void Session<Stream>::Linger() {
  if (closed_) return;
  ErrorCode ignored;
  Socket().shutdown(tcp::socket::shutdown_send, ignored);
  Deadline(Ms(2000));
  Drain(std::make_shared<std::array<char, 4096>>());
}

template <class Stream>
void Session<Stream>::Drain(std::shared_ptr<std::array<char, 4096>> scratch) {
  Socket().async_read_some(net::buffer(*scratch), [self = this->shared_from_this(), scratch](
                                                      const ErrorCode& ec, std::size_t) {
    // Draining ends on the client's close, a read error, or the 2 s deadline, whose cancel makes
    // the read fail.
    if (ec) return self->Close();
    self->Drain(scratch);
  });
}

template <class Stream>
void Session<Stream>::Close() {
  // Close runs once: it first ends any waiting Reply or event pipe, then the timers, the socket
  // and the table entry. Setting id_ to 0 keeps the destructor from removing the entry again.
  if (closed_) return;
  closed_ = true;
  ClientGone();
  answer_timer_.cancel();
  NoDeadline();
  ErrorCode ignored;
  Socket().shutdown(tcp::socket::shutdown_both, ignored);
  Socket().close(ignored);
  core_.table.Remove(id_);
  id_ = 0;
}

}  // namespace rd::service
