// Which connections the accept loop keeps when slow clients fill the server.
#include "src/http/connection_table.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace orvella::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const auto A = asio::ip::make_address("127.0.0.2");
const auto B = asio::ip::make_address("127.0.0.3");

TEST(ConnectionTable, MakesRoomByClosingTheOldestStillWaitingForAHeader) {
  asio::io_context io;
  auto table = ConnectionTable::create({.max_connections = 3, .max_per_address = 2});
  auto admit = [&](const asio::ip::address& from) { return table->admit(from, io.get_executor()); };

  auto a1 = admit(A), a2 = admit(A);
  ASSERT_TRUE(a1.ticket && a2.ticket);
  // A third from A: A's oldest waiting connection goes.
  auto a3 = admit(A);
  ASSERT_TRUE(a3.ticket);
  EXPECT_EQ(a3.evicted, 1u);
  EXPECT_EQ(table->open_from(A), 2u);

  // Connections busy with a request are never closed to make room.
  a2.ticket->awaiting_header(false);
  a3.ticket->awaiting_header(false);
  auto a4 = admit(A);
  EXPECT_FALSE(a4.ticket);
  EXPECT_EQ(a4.evicted, 0u);

  // Another address fills the table; then the oldest waiting anywhere goes.
  auto b1 = admit(B);
  ASSERT_TRUE(b1.ticket);
  EXPECT_EQ(b1.evicted, 0u);
  auto b2 = admit(B);
  ASSERT_TRUE(b2.ticket);
  EXPECT_EQ(b2.evicted, 1u);
  EXPECT_EQ(table->open(), 3u);

  // A request done, its kept-alive connection waits for a header again.
  b2.ticket->awaiting_header(false);
  EXPECT_FALSE(admit(B).ticket);
  a2.ticket->awaiting_header(true);
  EXPECT_TRUE(admit(B).ticket);

  // Tickets give their place back.
  a3.ticket.reset();
  EXPECT_EQ(table->open_from(A), 0u);
}

TEST(ConnectionTable, NoCapPerAddressWhenZero) {
  asio::io_context io;
  auto table = ConnectionTable::create({.max_connections = 5, .max_per_address = 0});
  std::vector<ConnectionTable::Ticket> held;
  for (int i = 0; i < 5; ++i) {
    auto admitted = table->admit(A, io.get_executor());
    ASSERT_TRUE(admitted.ticket);
    EXPECT_EQ(admitted.evicted, 0u);
    held.push_back(std::move(*admitted.ticket));
  }
  EXPECT_EQ(table->open_from(A), 5u);
}

TEST(ConnectionTable, EvictionClosesTheSocketOnItsExecutor) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket served = acceptor.accept();

  auto table = ConnectionTable::create({.max_connections = 1, .max_per_address = 0});
  auto first = table->admit(A, io.get_executor());
  ASSERT_TRUE(first.ticket);
  first.ticket->attach(&served);
  auto second = table->admit(B, io.get_executor());
  ASSERT_TRUE(second.ticket);
  EXPECT_TRUE(served.is_open());  // closed by the posted handler, not here
  io.run();
  EXPECT_FALSE(served.is_open());

  // A connection that ended before the handler ran is left alone.
  auto third = table->admit(A, io.get_executor());
  ASSERT_TRUE(third.ticket);
  second.ticket.reset();
  io.restart();
  io.run();
}

TEST(ConnectionBudget, KeepsAReserveBelowTheOpenFileLimit) {
  struct Case {
    std::size_t setting;
    std::uint64_t open_files;
    std::size_t used;
    std::uint64_t reserve;
  } cases[] = {
      {4096, 1024, 896, 128},
      {900, 1024, 896, 128},
      {500, 1024, 500, 128},
      {4096, 256, 192, 64},
      {4096, 40, 1, 64},
      {4096, 1048576, 4096, 131072},
  };
  for (const auto& c : cases) {
    const auto budget = connection_budget(c.setting, c.open_files);
    EXPECT_EQ(budget.max_connections, c.used) << c.setting << " " << c.open_files;
    EXPECT_EQ(budget.reserve, c.reserve) << c.setting << " " << c.open_files;
  }
}

}  // namespace
}  // namespace orvella::http
