#pragma once
// A bounded set of database connections shared by the threads of one
// process. A connection found broken is dropped and replaced on the next
// acquire, so the store recovers by itself when the database comes back.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "src/app/jobs/postgres/pg_connection.h"

namespace orvella::jobs::pg {

class ConnectionPool {
 public:
  // At most max_connections open at once; acquire() waits up to wait for a
  // free one before failing Unavailable.
  ConnectionPool(std::string conninfo, std::size_t max_connections, std::chrono::milliseconds wait);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection lent to one caller; returned to the pool when it goes out
  // of scope, unless it is broken or inside a transaction (then closed).
  class Handle {
   public:
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&&) = delete;
    ~Handle();
    PGconn* get() const { return connection_.get(); }

   private:
    friend class ConnectionPool;
    Handle(ConnectionPool* pool, Connection connection) : pool_(pool), connection_(std::move(connection)) {}
    ConnectionPool* pool_;
    Connection connection_;
  };

  StoreResult<Handle> acquire();

 private:
  void give_back(Connection connection);

  const std::string conninfo_;
  const std::size_t max_connections_;
  const std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<Connection> idle_;
  std::size_t open_ = 0;  // idle and lent
};

}  // namespace orvella::jobs::pg
