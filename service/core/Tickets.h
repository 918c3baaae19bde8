// Event-stream tickets: a browser's EventSource cannot send a header, so a
// page that has the token asks for a ticket (POST .../event-ticket with the
// bearer token) and opens the stream with ?ticket=... instead of putting
// the token in a URL, where proxies, history and logs may keep it. A ticket
// opens one stream of one scale, once, within kTicketLife.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rd::service {

inline constexpr std::chrono::seconds kTicketLife{5};
// Unspent tickets at once; beyond, a new one is refused until some are
// spent or expire (a client cannot fill the memory).
inline constexpr std::size_t kMaxTickets = 64;

class TicketStore {
 public:
  using Clock = std::chrono::steady_clock;

  // A new ticket (64 hex digits from the system's CSPRNG) for `scale`'s
  // event stream; nullopt when kMaxTickets are unspent.
  std::optional<std::string> Issue(std::string scale, Clock::time_point now);

  // Whether `ticket` is unspent, unexpired and for `scale`; spends it. Every
  // unspent ticket is compared, each in constant time.
  bool Redeem(std::string_view ticket, std::string_view scale, Clock::time_point now);

 private:
  struct Entry {
    std::string ticket;
    std::string scale;
    Clock::time_point expires;
  };
  void DropExpired(Clock::time_point now);

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Fills `out` from the operating system's CSPRNG; throws when it cannot.
void SecureRandom(unsigned char* out, std::size_t size);

}  // namespace rd::service
