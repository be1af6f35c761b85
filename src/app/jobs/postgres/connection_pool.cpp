#include "src/app/jobs/postgres/connection_pool.h"

namespace orvella::jobs::pg {

ConnectionPool::ConnectionPool(std::string conninfo, std::size_t max_connections, std::chrono::milliseconds wait)
    : conninfo_(std::move(conninfo)), max_connections_(max_connections == 0 ? 1 : max_connections), wait_(wait) {}

ConnectionPool::Handle::Handle(Handle&& other) noexcept
    : pool_(other.pool_), connection_(std::move(other.connection_)) {}

ConnectionPool::Handle::~Handle() {
  if (pool_ && connection_) pool_->give_back(std::move(connection_));
}

StoreResult<ConnectionPool::Handle> ConnectionPool::acquire() {
  {
    std::unique_lock lock(mutex_);
    if (!freed_.wait_for(lock, wait_, [&] { return !idle_.empty() || open_ < max_connections_; })) {
      return fail(StoreError{StoreError::Kind::Unavailable, "every jobs database connection is busy"});
    }
    while (!idle_.empty()) {
      Connection connection = std::move(idle_.back());
      idle_.pop_back();
      // A server that shut down or restarted while the connection was idle
      // has closed it; reading what it sent (never blocking) tells.
      if (PQconsumeInput(connection.get()) == 1 && PQstatus(connection.get()) == CONNECTION_OK) {
        return Handle(this, std::move(connection));
      }
      --open_;
    }
    ++open_;
  }
  // Connect outside the lock: it may take up to the connect timeout.
  auto connection = connect(conninfo_);
  if (!connection) {
    std::lock_guard lock(mutex_);
    --open_;
    freed_.notify_one();
    return fail(std::move(connection).error());
  }
  return Handle(this, std::move(*connection));
}

void ConnectionPool::give_back(Connection connection) {
  const bool reusable =
      PQstatus(connection.get()) == CONNECTION_OK && PQtransactionStatus(connection.get()) == PQTRANS_IDLE;
  if (!reusable) connection.reset();
  std::lock_guard lock(mutex_);
  if (reusable) idle_.push_back(std::move(connection));
  else --open_;
  freed_.notify_one();
}

}  // namespace orvella::jobs::pg
