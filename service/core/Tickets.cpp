/*
 * Keeps issued event-stream tickets in a vector guarded by one mutex. Issue and Redeem both drop
 * expired entries first, so an expired ticket neither counts toward kMaxTickets nor redeems.
 */
#include "Tickets.h"

#include <algorithm>
#include <array>

#include "Trust.h"

namespace rd::service {

void TicketStore::DropExpired(Clock::time_point now) {
  std::erase_if(entries_, [now](const Entry& e) { return e.expires <= now; });
}

std::optional<std::string> TicketStore::Issue(std::string scale, Clock::time_point now) {
  std::array<unsigned char, 32> bytes{};
  // The random bytes and their hex text are made before the lock is taken.
  SecureRandom(bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string ticket;
  for (const unsigned char b : bytes) {
    ticket += kHex[b >> 4];
    ticket += kHex[b & 0x0F];
  }
  std::lock_guard<std::mutex> lock(mutex_);
  DropExpired(now);
  if (entries_.size() >= kMaxTickets) return std::nullopt;
  entries_.push_back({ticket, std::move(scale), now + kTicketLife});
  return ticket;
}

bool TicketStore::Redeem(std::string_view ticket, std::string_view scale, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropExpired(now);
  auto found = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // The loop visits every entry even after a match and keeps only the first match, so the time
    // taken does not show where the ticket sits.
    if (SameSecret(ticket, it->ticket) && found == entries_.end()) found = it;
  }
  if (found == entries_.end()) return false;
  const bool same_scale = found->scale == scale;
  entries_.erase(found);  // spent, whatever it was asked for
  return same_scale;
}

}  // namespace rd::service
