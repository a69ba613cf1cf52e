// Suites run side by side, each network lab on a slice of 198.18.0.0/24 of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "harness/hosts/network_lab.hpp"
#include "harness/hosts/network_slice.hpp"

namespace corvane {
namespace {

using testing::NetworkLab;
using testing::NetworkSlice;

// The last number of an address.
int LastByte(const std::string& address) { return std::stoi(address.substr(address.rfind('.') + 1)); }

TEST(NetworkSliceTest, SlicesHeldAtOnceNeverShareAnAddress) {
  NetworkSlice a, b;
  ASSERT_NE(a.index(), b.index());
  std::set<int> seen;
  for (const NetworkSlice* s : {&a, &b}) {
    for (int offset = 1; offset < NetworkSlice::kSize - 1; ++offset) {
      const std::string address = s->address(offset);
      ASSERT_TRUE(address.starts_with("198.18.0.")) << address;
      EXPECT_EQ(LastByte(address) / NetworkSlice::kSize, s->index()) << address;
      EXPECT_TRUE(seen.insert(LastByte(address)).second) << address;
    }
    EXPECT_EQ(s->cidr(), "198.18.0." + std::to_string(s->index() * NetworkSlice::kSize) + "/27");
  }
  // The slice's network and broadcast addresses are never handed out.
  EXPECT_THROW(a.address(0), std::out_of_range);
  EXPECT_THROW(a.address(NetworkSlice::kSize - 1), std::out_of_range);
}

TEST(NetworkSliceTest, ASliceHeldByAnotherProcessIsNotTaken) {
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NetworkSlice held;
    const char index = static_cast<char>(held.index());
    (void)!::write(ready[1], &index, 1);
    char c;
    (void)!::read(done[0], &c, 1);  // holds the slice until the parent is done
    std::_Exit(0);
  }
  char held = -1;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  {
    NetworkSlice mine;
    EXPECT_NE(mine.index(), held);
  }
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(NetworkSliceTest, TwoLabsAtOnceAreApartOnTheirOwnSlices) {
  NetworkLab one(2), two(2);
  EXPECT_NE(one.cidr(), two.cidr());
  EXPECT_NE(one.ns(0), two.ns(0));
  // A host reaches its own lab's hosts, and nothing of the other lab.
  EXPECT_EQ(testing::RunQuiet(one.InHost(0, {"busybox", "ping", "-c", "1", "-W", "2", one.addr(1)})), 0);
  EXPECT_NE(testing::RunQuiet(one.InHost(0, {"busybox", "ping", "-c", "1", "-W", "1", two.addr(1)})), 0);
  EXPECT_EQ(testing::RunQuiet(two.InHost(1, {"busybox", "ping", "-c", "1", "-W", "2", two.addr(0)})), 0);
}

}  // namespace
}  // namespace corvane
