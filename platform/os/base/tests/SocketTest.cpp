// Stream writes of two pieces: everything arrives, in order, also when the socket takes
// only part of a write at a time.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "platform/os/base/Socket.h"
#include "platform/os/base/UniqueFd.h"

namespace {

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return bytes;
}

TEST(Socket, TwoPiecesArriveWholeAndInOrder) {
  struct Case {
    std::size_t first, second;
  };
  // Sizes around and far beyond a small send buffer, so that writes are taken in parts
  // that end inside the first piece, at its end, and inside the second.
  const Case cases[] = {{0, 0},        {0, 3000},    {40, 0},      {40, 1},
                        {40, 245'000}, {3000, 3000}, {100'000, 7}, {9000, 1'500'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " + " + std::to_string(c.second));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    plat::UniqueFd writer(fds[0]), reader(fds[1]);
    const int small = 4096;
    ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const auto first = Pattern(c.first, 1), second = Pattern(c.second, 2);
    std::vector<std::uint8_t> got(c.first + c.second);
    bool received = false;
    std::thread take([&] { received = plat::receiveAll(reader.get(), got.data(), got.size()); });
    EXPECT_TRUE(plat::sendAll(writer.get(), first.data(), first.size(), second.data(), second.size()));
    ::shutdown(writer.get(), SHUT_WR);  // a short write would end the reader instead of hanging it
    take.join();
    ASSERT_TRUE(received);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), got.begin() + static_cast<std::ptrdiff_t>(c.first)));
  }
}

TEST(Socket, TwoPiecesToAClosedPeerFail) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  plat::UniqueFd writer(fds[0]);
  ::close(fds[1]);
  const auto bytes = Pattern(1000, 3);
  EXPECT_FALSE(plat::sendAll(writer.get(), bytes.data(), bytes.size(), bytes.data(), bytes.size()));
}

}  // namespace
