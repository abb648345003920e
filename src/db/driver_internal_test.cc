#include "db/driver_internal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvra::db {
namespace {

// A client library closes its socket by itself when the connection breaks;
// a cut that comes later must reach that socket, not whatever file took its
// number meanwhile.
TEST(SocketCut, ShutsTheSocketItWasMadeForNotTheNumberItHad) {
  int lib[2], other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lib), 0);
  const int number = lib[0];
  auto cut = socketCut(number);
  ::close(number);  // the library drops the broken connection
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  ASSERT_EQ(other[0], number) << "the lowest free number is taken again";
  cut();
  char b = 0;
  EXPECT_EQ(::send(other[1], "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(::recv(other[0], &b, 1, MSG_DONTWAIT), 1) << "the cut shut the socket that took the number";
  EXPECT_EQ(::send(other[0], "y", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(::recv(lib[1], &b, 1, MSG_DONTWAIT), 0) << "the socket the cut was made for still runs";
  for (int f : {lib[1], other[0], other[1]}) ::close(f);
}

}  // namespace
}  // namespace kelvra::db
