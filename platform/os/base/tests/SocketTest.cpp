// Stream writes of two pieces: everything arrives, in order, also when the socket takes
// only part of a write at a time. Sends and receives with a deadline: they move every byte
// when the peer keeps up, end at the deadline when it stops, and fail when it goes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "platform/os/base/Socket.h"
#include "platform/os/base/UniqueFd.h"
#include "testsupport/MachineRoot.h"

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

constexpr unsigned kShortTimeoutMs = 200;

// Two connected ends of a stream whose send buffer is small, so that a large send fills it.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    near.reset(fds[0]);
    far.reset(fds[1]);
    const int small = 4096;
    ::setsockopt(near.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  plat::UniqueFd near, far;
};

// What call returns, waited for at most the long wait: a call still waiting then fails the
// case and is ended by closing the far end.
template <class Call>
plat::Transfer WithinLongWait(SocketPair& pair, Call call) {
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(std::chrono::milliseconds(testsupport::kLongWaitMs)) != std::future_status::ready) {
    ADD_FAILURE() << "the call still waits after the long wait";
    pair.far.reset();
  }
  return result.get();
}

TEST(SocketDeadline, NoTimeOutIsNoDeadline) {
  EXPECT_FALSE(plat::deadlineAfter(0).has_value());
  const auto before = std::chrono::steady_clock::now();
  const auto deadline = plat::deadlineAfter(1500);
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline, before + std::chrono::milliseconds(1500));
}

TEST(SocketDeadline, EveryByteMovesWhenThePeerKeepsUp) {
  // Far beyond the send buffer, with and without a deadline.
  const auto bytes = Pattern(1'500'000, 4);
  for (const unsigned timeoutMs : {0u, testsupport::kLongWaitMs}) {
    SCOPED_TRACE(timeoutMs);
    SocketPair pair;
    const auto deadline = plat::deadlineAfter(timeoutMs);
    std::vector<std::uint8_t> got(bytes.size());
    std::future<plat::Transfer> received = std::async(std::launch::async, [&] {
      const plat::Transfer moved = plat::receiveAllBefore(pair.far.get(), got.data(), got.size(), deadline);
      ::shutdown(pair.far.get(), SHUT_RDWR);  // a receiver that ended early ends the sender too
      return moved;
    });
    EXPECT_EQ(plat::sendAllBefore(pair.near.get(), bytes.data(), bytes.size(), deadline), plat::Transfer::Done);
    ::shutdown(pair.near.get(), SHUT_WR);  // a short send ends the receiver instead of hanging it
    EXPECT_EQ(received.get(), plat::Transfer::Done);
    EXPECT_EQ(got, bytes);
  }
}

TEST(SocketDeadline, AReceiveEndsAtTheDeadlineWhateverPartCame) {
  for (const std::size_t sent : {std::size_t{0}, std::size_t{1}, std::size_t{999}}) {
    SCOPED_TRACE(sent);
    SocketPair pair;
    const auto bytes = Pattern(sent, 5);
    ASSERT_TRUE(plat::sendAll(pair.far.get(), bytes.data(), bytes.size()));
    std::vector<std::uint8_t> got(1000);
    EXPECT_EQ(WithinLongWait(pair,
                             [&] {
                               return plat::receiveAllBefore(pair.near.get(), got.data(), got.size(),
                                                             plat::deadlineAfter(kShortTimeoutMs));
                             }),
              plat::Transfer::TimedOut);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.begin())) << "what came is kept";
  }
}

TEST(SocketDeadline, ASendToAPeerThatStoppedReadingEndsAtTheDeadline) {
  SocketPair pair;
  const auto bytes = Pattern(1'500'000, 6);
  EXPECT_EQ(WithinLongWait(pair,
                           [&] {
                             return plat::sendAllBefore(pair.near.get(), bytes.data(), bytes.size(),
                                                        plat::deadlineAfter(kShortTimeoutMs));
                           }),
            plat::Transfer::TimedOut);
}

TEST(SocketDeadline, AClosedPeerFailsBothWays) {
  SocketPair pair;
  const auto bytes = Pattern(10, 7);
  ASSERT_TRUE(plat::sendAll(pair.far.get(), bytes.data(), bytes.size()));
  pair.far.reset();
  std::vector<std::uint8_t> got(20);
  EXPECT_EQ(plat::receiveAllBefore(pair.near.get(), got.data(), got.size(), plat::deadlineAfter(kShortTimeoutMs)),
            plat::Transfer::Failed)
      << "the stream ended before every byte came";
  EXPECT_EQ(plat::sendAllBefore(pair.near.get(), bytes.data(), bytes.size(), std::nullopt), plat::Transfer::Failed);
}

TEST(SocketDeadline, AShutdownFromAnotherThreadEndsAWaitWithoutADeadline) {
  SocketPair pair;
  std::vector<std::uint8_t> got(20);
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::shutdown(pair.near.get(), SHUT_RDWR);
  });
  EXPECT_EQ(WithinLongWait(
                pair, [&] { return plat::receiveAllBefore(pair.near.get(), got.data(), got.size(), std::nullopt); }),
            plat::Transfer::Failed);
  cancel.join();
}

}  // namespace
