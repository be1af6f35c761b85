#pragma once
// The open connections: from which address, since when, and whether each is
// still waiting for a request header. The accept loop asks it whether a new
// connection may stay, and it keeps room for newcomers when slow clients fill
// the server:
//
//  - at most `max_connections` are open, and at most `max_per_address` from
//    one client address (0: no such cap);
//  - when a newcomer would pass either cap, the oldest connection that has not
//    finished sending a request header (from that address, for the address
//    cap) is closed to make room; a connection busy with a request is never
//    closed for this. Only when there is no such connection is the newcomer
//    refused (closed at once).
//
// Each admitted connection holds a Ticket for its whole life and says
// through it when it waits for a header; eviction closes its socket on the
// socket's own executor, so the connection's coroutine sees its read fail
// and ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orvella::http {

struct ConnectionPolicy {
  std::size_t max_connections = 4096;
  std::size_t max_per_address = 0;  // 0: no cap per address
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
  struct Entry;
  using Entries = std::list<std::shared_ptr<Entry>>;

 public:
  // One admitted connection's place; it is given back when the ticket goes.
  // Use it only on the connection's own executor.
  class Ticket {
   public:
    Ticket() = default;  // a connection outside any table
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // The socket an eviction closes; it must outlive the ticket or be
    // detached (attach(nullptr)) first.
    void attach(boost::asio::ip::tcp::socket* socket);
    // Whether the connection now waits for (the rest of) a request header.
    void awaiting_header(bool waiting);

   private:
    friend class ConnectionTable;
    Ticket(std::shared_ptr<ConnectionTable> table, std::shared_ptr<Entry> entry)
        : table_(std::move(table)), entry_(std::move(entry)) {}
    void release();
    std::shared_ptr<ConnectionTable> table_;
    std::shared_ptr<Entry> entry_;
  };

  struct Admission {
    std::optional<Ticket> ticket;  // none: refused
    std::size_t evicted = 0;       // older connections closed to make room
  };

  static std::shared_ptr<ConnectionTable> create(ConnectionPolicy policy);

  // Called by the accept loop for each accepted socket, with the executor the
  // socket is served on.
  Admission admit(const boost::asio::ip::address& address, const boost::asio::any_io_executor& executor);

  std::size_t open() const;
  std::size_t open_from(const boost::asio::ip::address& address) const;
  const ConnectionPolicy& policy() const noexcept { return policy_; }

 private:
  struct Entry {
    boost::asio::ip::address address;
    boost::asio::any_io_executor executor;
    bool awaiting_header = true;                     // guarded by the table's mutex
    boost::asio::ip::tcp::socket* socket = nullptr;  // touched on the executor only
    Entries::iterator position;                      // guarded by the table's mutex
    bool listed = false;                             // guarded by the table's mutex
  };

  explicit ConnectionTable(ConnectionPolicy policy) : policy_(policy) {}
  // The oldest listed connection waiting for a header (from `address` when
  // given), unlisted and closed; false when there is none.
  bool evict_oldest_waiting(const boost::asio::ip::address* address);
  void unlist(Entry& entry);

  const ConnectionPolicy policy_;
  mutable std::mutex mutex_;
  Entries entries_;                                          // oldest first
  std::map<boost::asio::ip::address, std::size_t> per_address_;
};

// How many connections fit beside the files and children the server needs:
// the open-file limit less a reserve of an eighth of it (at least 64).
struct ConnectionBudget {
  std::size_t max_connections;  // what is used: min(setting, limit - reserve), at least 1
  std::uint64_t open_file_limit;
  std::uint64_t reserve;
};
ConnectionBudget connection_budget(std::size_t max_connections_setting, std::uint64_t open_file_limit);

}  // namespace orvella::http
