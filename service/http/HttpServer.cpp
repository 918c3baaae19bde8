/*
 * Owns the listening socket, the Asio I/O context and its threads, and hands each accepted
 * connection to a plain or TLS session that shares one ServerCore (options, handler, connection
 * table, request queue). Start builds the TLS context when a certificate is set, binds and
 * listens, creates the core, queues the first accept and only then starts the I/O threads. Each
 * accepted connection re-arms the accept loop. Responsive pushes a no-op through an I/O thread
 * into the request queue and waits for it. Stop closes the acceptor, every connection and the
 * queue, then stops and joins the threads.
 */
#include "HttpServer.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "ListenSocket.h"
#include "Session.h"

#ifdef RD_HTTP_TLS
#include <openssl/ssl.h>
#endif

namespace rd::service {

struct HttpServer::Impl {
  HttpServerOptions options;
  HttpHandler handler;
  // Destroyed after the I/O context, whose pending work holds sessions
  // that use them.
  std::unique_ptr<ServerCore> core;
#ifdef RD_HTTP_TLS
  // Declared before io, so it is destroyed after io and outlives the handlers still queued there,
  // whose sessions' streams were made from it.
  std::unique_ptr<net::ssl::context> tls;
#endif
  net::io_context io;
  // The acceptor and its retry timer run on a strand of their own; each
  // connection on another.
  net::strand<net::io_context::executor_type> accepting{io.get_executor()};
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> retry;
  std::vector<std::thread> threads;
  // The port actually bound, read back after listen: with options port 0 it is the one the system
  // chose.
  int port = 0;
  bool started = false;
  // The last probe of Responsive: done once a request thread took it.
  struct Probe {
    Mutex mutex;
    Condition taken;
    bool done = false;
  };
  // Shared with the lambda in the request queue, so a probe whose wait timed out stays valid until
  // a request thread finally runs it.
  std::shared_ptr<Probe> probe;

  bool MakeTls(std::string& error);
  void Accept();
};

#ifdef RD_HTTP_TLS
// Builds the server TLS context into tls. On any failure it fills error and returns false, so
// Start fails before anything is bound.
bool HttpServer::Impl::MakeTls(std::string& error) {
  tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Forward secrecy and authenticated encryption only: TLS 1.2 with ECDHE
  // and AES-GCM or ChaCha20-Poly1305 (TLS 1.3 has nothing else).
  if (SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
      SSL_CTX_set_ciphersuites(ctx,
                               "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                               "TLS_CHACHA20_POLY1305_SHA256") != 1) {
    error = "the TLS library offers none of the forward-secret AEAD suites";
    return false;
  }
  // The server's order of suites wins over the client's, and renegotiation is refused.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  ErrorCode ec;
  tls->use_certificate_chain_file(options.tls_cert, ec);
  if (ec) {
    error = "cannot use the certificate " + options.tls_cert + ": " + ec.message();
    return false;
  }
  tls->use_private_key_file(options.tls_key, net::ssl::context::pem, ec);
  // SSL_CTX_check_private_key catches a key that loads but belongs to another certificate; ec is
  // clear then, hence the second message.
  if (ec || SSL_CTX_check_private_key(ctx) != 1) {
    error = "cannot use the key " + options.tls_key +
            " with the certificate: " + (ec ? ec.message() : "they do not match");
    return false;
  }
  return true;
}
#else
bool HttpServer::Impl::MakeTls(std::string& error) {
  error = "https is not available in this build: the service serves plain HTTP on loopback only";
  return false;
}
#endif

// Queues one accept at a time; each completion queues the next. make_strand gives every accepted
// socket its own strand, which the session takes as its strand.
void HttpServer::Impl::Accept() {
  acceptor->async_accept(net::make_strand(io), [this](const ErrorCode& ec, tcp::socket socket) {
    // Aborted or closed means Stop closed the acceptor: the loop ends here and nothing re-arms it.
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, say: try again in a moment, not at once.
      retry->expires_after(std::chrono::milliseconds(100));
      retry->async_wait([this](const ErrorCode& e) {
        if (!e) Accept();
      });
      return;
    }
#ifdef RD_HTTP_TLS
    // tls is set only when Start built it, so a TLS build without a certificate still serves plain
    // sessions.
    if (tls) {
      StartTlsSession(*core, std::move(socket), *tls);
      return Accept();
    }
#endif
    StartPlainSession(*core, std::move(socket));
    Accept();
  });
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(std::string& error) {
  Impl& impl = *impl_;
  // A second Start does nothing and reports success.
  if (impl.started) return true;
  const HttpServerOptions& o = impl.options;
  // TLS is set up first, so a bad certificate or key fails Start before the port is taken.
  if (!o.tls_cert.empty() && !impl.MakeTls(error)) return false;
  ErrorCode ec;
  const auto address = net::ip::make_address(o.listen, ec);
  const std::string where = "cannot listen on " + o.listen + " port " + std::to_string(o.port);
  if (ec) {
    error = where;
    return false;
  }
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(o.port));
  impl.acceptor = std::make_unique<tcp::acceptor>(impl.accepting);
  impl.acceptor->open(endpoint.protocol(), ec);
  // The reuse option is set between open and bind, the only point where it affects the bind.
  if (!ec) PrepareListening(*impl.acceptor);
  if (!ec) impl.acceptor->bind(endpoint, ec);
  if (ec) {
    // address_in_use gets its own text, matching the header's "port P is in use"; the acceptor is
    // dropped so that a later Start begins clean.
    error =
        ec == net::error::address_in_use ? "port " + std::to_string(o.port) + " is in use" : where;
    impl.acceptor.reset();
    return false;
  }
  impl.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = where;
    impl.acceptor.reset();
    return false;
  }
  impl.port = impl.acceptor->local_endpoint(ec).port();
  impl.retry = std::make_unique<net::steady_timer>(impl.accepting);
  // The core is made only after listening succeeded, just before the first accept hands sessions a
  // reference to it.
  impl.core.reset(new ServerCore{o, impl.handler,
                                 ConnectionTable(o.limits.per_address, o.limits.total),
                                 WorkQueue(o.threads), impl.io});
  impl.Accept();
  impl.started = true;
  // At least one I/O thread, even when io_threads is 0.
  for (std::size_t i = 0; i < std::max<std::size_t>(o.io_threads, 1); ++i) {
    impl.threads.emplace_back([&impl] {
      // The guard keeps run from returning while no handler is queued, so run returns only after
      // io.stop and the thread then ends. An exception from a handler restarts run instead.
      auto guard = net::make_work_guard(impl.io);
      for (;;) {
        try {
          impl.io.run();
          return;
        } catch (const std::exception&) {
          // A handler's failure ends that connection only.
        }
      }
    });
  }
  return true;
}

int HttpServer::Port() const { return impl_->port; }

bool HttpServer::Secure() const { return !impl_->options.tls_cert.empty(); }

// Example: with within 200 ms and every request thread busy, the probe is not taken, and
// wait_until returns false after 200 ms. Later calls return false at once, queueing nothing, until
// a thread runs that probe.
bool HttpServer::Responsive(std::chrono::milliseconds within) {
  Impl& impl = *impl_;
  if (!impl.started) return false;
  if (impl.probe) {
    std::lock_guard<Mutex> lock(impl.probe->mutex);
    if (!impl.probe->done) return false;
  }
  auto probe = std::make_shared<Impl::Probe>();
  impl.probe = probe;
  // The no-op goes through io first, so it needs a free I/O thread, and then through the request
  // queue, so it needs a free request thread.
  net::post(impl.io, [core = impl.core.get(), probe] {
    core->work.Push([probe] {
      {
        std::lock_guard<Mutex> lock(probe->mutex);
        probe->done = true;
      }
      probe->taken.notify_all();
    });
  });
  std::unique_lock<Mutex> lock(probe->mutex);
  // The predicate covers a notify that came before the wait began.
  return probe->taken.wait_until(lock, std::chrono::steady_clock::now() + within,
                                 [&probe] { return probe->done; });
}

void HttpServer::Stop() {
  Impl& impl = *impl_;
  if (!impl.started) return;
  impl.started = false;
  // The acceptor and timer are closed on their own strand, so this cannot overlap an accept or
  // retry handler running on an I/O thread.
  net::post(impl.accepting, [&impl] {
    ErrorCode ignored;
    impl.acceptor->close(ignored);
    impl.retry->cancel();
  });
  // The waiting connections close; the request threads' answers fail to
  // write at once, and the threads end.
  impl.core->table.CloseAll();
  impl.core->work.Stop();
  impl.io.stop();
  for (std::thread& thread : impl.threads) {
    if (thread.joinable()) thread.join();
  }
  impl.threads.clear();
  // Destroyed only after every I/O thread has been joined, so no handler can still reach them.
  impl.acceptor.reset();
  impl.retry.reset();
}

}  // namespace rd::service
