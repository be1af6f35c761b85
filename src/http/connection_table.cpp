/*
 * Tracks admitted connections oldest first with a count per address, all under one mutex. admit
 * applies the per-address cap and then the total cap, each time evicting the oldest entry still
 * waiting for a header; eviction unlists it at once so its slot is free for the newcomer, and
 * posts the socket close to that connection's executor. A Ticket unlists its entry when released,
 * moved over or destroyed.
 */
#include "src/http/connection_table.h"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace orvella::http {

ConnectionTable::Ticket& ConnectionTable::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The place this ticket already held is given back before taking the other's.
    release();
    table_ = std::move(other.table_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

ConnectionTable::Ticket::~Ticket() { release(); }

void ConnectionTable::Ticket::release() {
  if (!entry_) return;
  // Cleared first so that an eviction's posted close, still pending, finds no socket and does
  // nothing.
  entry_->socket = nullptr;
  {
    std::lock_guard lock(table_->mutex_);
    table_->unlist(*entry_);
  }
  entry_.reset();
  table_.reset();
}

void ConnectionTable::Ticket::attach(boost::asio::ip::tcp::socket* socket) {
  if (entry_) entry_->socket = socket;
}

void ConnectionTable::Ticket::awaiting_header(bool waiting) {
  if (!entry_) return;
  // Locked because eviction reads this flag under the table's mutex from whichever thread calls
  // admit.
  std::lock_guard lock(table_->mutex_);
  entry_->awaiting_header = waiting;
}

std::shared_ptr<ConnectionTable> ConnectionTable::create(ConnectionPolicy policy) {
  // A cap of 0 becomes 1.
  policy.max_connections = std::max<std::size_t>(policy.max_connections, 1);
  return std::shared_ptr<ConnectionTable>(new ConnectionTable(policy));
}

void ConnectionTable::unlist(Entry& entry) {
  if (!entry.listed) return;
  entry.listed = false;
  entries_.erase(entry.position);
  auto count = per_address_.find(entry.address);
  // Counts that reach zero are erased, so the map holds only addresses with listed connections.
  if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
}

bool ConnectionTable::evict_oldest_waiting(const boost::asio::ip::address* address) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    auto& entry = **it;
    if (!entry.awaiting_header || (address && entry.address != *address)) continue;
    auto victim = *it;  // keeps the entry alive until the close has run
    // Called with the mutex held; unlisting now frees the slot before the socket is actually
    // closed.
    unlist(entry);
    boost::asio::post(victim->executor, [victim, table = shared_from_this()] {
      if (!victim->socket) return;  // ended meanwhile
      {
        // Its header may have arrived meanwhile: a request in progress is left alone.
        std::lock_guard lock(table->mutex_);
        if (!victim->awaiting_header) return;
      }
      boost::system::error_code ignored;
      victim->socket->close(ignored);
    });
    return true;
  }
  return false;
}

ConnectionTable::Admission ConnectionTable::admit(const boost::asio::ip::address& address,
                                                  const boost::asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  Admission admission;
  if (policy_.max_per_address > 0) {
    auto count = per_address_.find(address);
    if (count != per_address_.end() && count->second >= policy_.max_per_address) {
      // No waiting connection from this address: the ticket stays empty, meaning refused.
      if (!evict_oldest_waiting(&address)) return admission;
      ++admission.evicted;
    }
  }
  if (entries_.size() >= policy_.max_connections) {
    // Both caps can evict, so one admission may report evicted=2.
    if (!evict_oldest_waiting(nullptr)) return admission;
    ++admission.evicted;
  }
  auto entry = std::make_shared<Entry>();
  entry->address = address;
  entry->executor = executor;
  entry->position = entries_.insert(entries_.end(), entry);
  entry->listed = true;
  ++per_address_[address];
  admission.ticket = Ticket(shared_from_this(), std::move(entry));
  return admission;
}

std::size_t ConnectionTable::open() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ConnectionTable::open_from(const boost::asio::ip::address& address) const {
  std::lock_guard lock(mutex_);
  auto count = per_address_.find(address);
  return count == per_address_.end() ? 0 : count->second;
}

ConnectionBudget connection_budget(std::size_t max_connections_setting, std::uint64_t open_file_limit) {
  // E.g. limit 1024: reserve max(64, 128)=128, room 896, so a setting of 4096 yields 896; a limit
  // of 50 leaves room 1.
  const std::uint64_t reserve = std::max<std::uint64_t>(64, open_file_limit / 8);
  const std::uint64_t room = open_file_limit > reserve ? open_file_limit - reserve : 1;
  const std::size_t used = static_cast<std::size_t>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(max_connections_setting, room)));
  return ConnectionBudget{used, open_file_limit, reserve};
}

}  // namespace orvella::http
