// The template part of Session.h for answers that wait: a Reply made
// later, and an event stream's pipe. Neither holds a request thread; the
// client is watched meanwhile, so that one that leaves ends its wait.
#pragma once

#include <type_traits>

#include "Session.h"
#include "Sync.h"

namespace rd::service {

// The Reply of a request answered later. It holds its session until the
// answer is sent or the client has gone.
template <class Stream>
class Session<Stream>::Later final : public Reply, public std::enable_shared_from_this<Later> {
 public:
  // `headers`: those of the first answer (the trust decision's), sent
  // before the later answer's own.
  Later(Self session, bool keep, bool head,
        std::vector<std::pair<std::string, std::string>> headers)
      : session_(std::move(session)), keep_(keep), head_(head), headers_(std::move(headers)) {}

  void Send(HttpResponse answer) override {
    {
      std::lock_guard<Mutex> lock(mutex_);
      if (done_) return;
      done_ = true;
      on_gone_ = nullptr;
    }
    answer.headers.insert(answer.headers.begin(), headers_.begin(), headers_.end());
    auto message = Message(answer, keep_, head_);
    net::post(session_->Strand(),
              [self = session_, message, keep = keep_] { self->Write(message, keep); });
  }

  void At(std::chrono::steady_clock::time_point deadline, std::function<void()> late) override {
    net::post(session_->Strand(), [me = this->shared_from_this(), deadline, late] {
      Session& session = *me->session_;
      if (session.closed_ || me->Answered()) return;
      session.answer_timer_.expires_at(deadline);
      session.answer_timer_.async_wait([me, late](const ErrorCode& ec) {
        if (!ec && !me->Answered()) late();
      });
    });
  }

  void OnGone(std::function<void()> gone) override {
    {
      std::lock_guard<Mutex> lock(mutex_);
      if (done_) return;
      if (!gone_) {
        on_gone_ = std::move(gone);
        return;
      }
      done_ = true;
    }
    gone();
  }

  bool Gone() const override {
    std::lock_guard<Mutex> lock(mutex_);
    return gone_;
  }

  // The session's strand: the client left before its answer.
  void ClientLeft() {
    std::function<void()> gone;
    {
      std::lock_guard<Mutex> lock(mutex_);
      gone_ = true;
      if (done_ || !on_gone_) return;
      done_ = true;
      gone = std::move(on_gone_);
    }
    gone();
  }

 private:
  bool Answered() const {
    std::lock_guard<Mutex> lock(mutex_);
    return done_;
  }

  const Self session_;
  const bool keep_;
  const bool head_;
  const std::vector<std::pair<std::string, std::string>> headers_;
  mutable Mutex mutex_;  // SRW locks on Windows: no kernel object per request
  bool done_ = false;    // answered, or the client's leaving was handled
  bool gone_ = false;
  std::function<void()> on_gone_;
};

// The EventPipe of an event stream. It holds its session until the stream
// has ended.
template <class Stream>
class Session<Stream>::Pipe final : public EventPipe {
 public:
  explicit Pipe(Self session) : session_(std::move(session)) {}

  void Write(std::string piece) override {
    net::post(session_->Strand(), [self = session_, piece = std::move(piece)]() mutable {
      self->Queue(std::move(piece));
    });
  }
  void End() override {
    net::post(session_->Strand(), [self = session_] { self->EndStream(); });
  }
  void OnGone(std::function<void()> gone) override {
    {
      std::lock_guard<Mutex> lock(mutex_);
      if (!ended_) {
        on_gone_ = std::move(gone);
        return;
      }
    }
    gone();
  }

  // The session's strand: the stream has ended.
  void Ended() {
    std::function<void()> gone;
    {
      std::lock_guard<Mutex> lock(mutex_);
      if (ended_) return;
      ended_ = true;
      gone = std::move(on_gone_);
    }
    if (gone) gone();
  }

 private:
  const Self session_;
  Mutex mutex_;
  bool ended_ = false;
  std::function<void()> on_gone_;
};

template <class Stream>
void Session<Stream>::Await(std::shared_ptr<Later> reply) {
  if (closed_) return reply->ClientLeft();
  if (!awaiting_) return;  // answered already
  later_ = reply;
  Watch();
}

template <class Stream>
void Session<Stream>::Watch() {
  // A client that sends this much ahead is there; it is no longer watched.
  if (closed_ || watch_pending_ ||
      buffer_.size() >= core_.options.head_max + core_.options.body_max) {
    return;
  }
  watch_pending_ = true;
  stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](
                                                     const ErrorCode& ec, std::size_t bytes) {
    self->Watched(ec, bytes);
  });
}

template <class Stream>
void Session<Stream>::Watched(const ErrorCode& ec, std::size_t bytes) {
  watch_pending_ = false;
  if (closed_) return;
  if (resume_) {
    resume_ = false;
    if (!ec) buffer_.commit(bytes);
    return WaitRequest();
  }
  if (ec) {
    // The client closed (or reset) its end, or the idle wait after the answer ended.
    if (awaiting_) ClientGone();
    if (!responding_) Close();
    return;
  }
  buffer_.commit(bytes);
  if (awaiting_) return Watch();
  if (!responding_) WaitRequest();
}

template <class Stream>
void Session<Stream>::ClientGone() {
  if (auto pipe = pipe_.lock()) {
    pipe_.reset();
    pipe->Ended();
  }
  if (auto reply = later_.lock()) {
    later_.reset();
    reply->ClientLeft();
  }
}

template <class Stream>
void Session<Stream>::BeginStream(std::shared_ptr<http::response<http::empty_body>> head,
                                  std::shared_ptr<Pipe> pipe, std::string idle_piece,
                                  Ms idle_period) {
  if (closed_) return pipe->Ended();
  awaiting_ = false;
  streaming_ = true;
  pipe_ = pipe;
  idle_piece_ = std::move(idle_piece);
  idle_period_ = idle_period;
  auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
  PieceBegins();
  http::async_write_header(
      stream_, *serializer,
      [self = this->shared_from_this(), head, serializer](const ErrorCode& ec, std::size_t) {
        self->writing_ = false;
        if (ec) return self->Close();
        self->WatchGone();
        self->last_piece_ = std::chrono::steady_clock::now();
        if (self->idle_period_.count() > 0 && !self->idle_piece_.empty()) {
          self->Idle(self->idle_period_);
        }
        self->WriteNext();
      });
}

template <class Stream>
void Session<Stream>::Queue(std::string piece) {
  if (closed_ || ending_) return;
  behind_ += piece.size();
  if (behind_ > kStreamBehindMax) return Close();  // a client that does not keep up
  pieces_.push_back(std::move(piece));
  if (!writing_) WriteNext();
}

template <class Stream>
void Session<Stream>::WriteNext() {
  if (closed_ || writing_) return;
  if (pieces_.empty()) {
    if (!ending_) return;
    Deadline(Ms(core_.options.limits.write_wait));
    writing_ = true;
    return net::async_write(stream_, http::make_chunk_last(),
                            [self = this->shared_from_this()](const ErrorCode&, std::size_t) {
                              self->writing_ = false;
                              self->Close();
                            });
  }
  auto piece = std::make_shared<std::string>(std::move(pieces_.front()));
  pieces_.pop_front();
  behind_ -= piece->size();
  last_piece_ = std::chrono::steady_clock::now();
  PieceBegins();
  net::async_write(stream_, http::make_chunk(net::buffer(*piece)),
                   [self = this->shared_from_this(), piece](const ErrorCode& ec, std::size_t) {
                     self->writing_ = false;
                     if (ec) return self->Close();
                     self->WriteNext();
                   });
}

template <class Stream>
void Session<Stream>::EndStream() {
  if (closed_ || !streaming_) return;
  ending_ = true;
  WriteNext();
}

// The idle piece, when nothing else went out for idle_period. The timer is
// set once a period, not once a piece.
template <class Stream>
void Session<Stream>::Idle(Ms wait) {
  answer_timer_.expires_after(wait);
  answer_timer_.async_wait([self = this->shared_from_this()](const ErrorCode& ec) {
    if (ec || self->closed_ || self->ending_) return;
    const auto due = self->last_piece_ + self->idle_period_;
    const auto now = std::chrono::steady_clock::now();
    if (now < due) return self->Idle(std::chrono::ceil<Ms>(due - now));
    self->Queue(self->idle_piece_);
    self->Idle(self->idle_period_);
  });
}

// Reads (and drops) what the client sends while its event stream runs, to
// notice when it leaves.
template <class Stream>
void Session<Stream>::WatchGone() {
  auto scratch = std::make_shared<std::array<char, 4096>>();
  stream_.async_read_some(net::buffer(*scratch), [self = this->shared_from_this(), scratch](
                                                     const ErrorCode& ec, std::size_t) {
    if (ec) return self->Close();
    self->WatchGone();
  });
}

}  // namespace rd::service
