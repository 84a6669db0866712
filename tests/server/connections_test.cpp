// The event loop's connection table (order of activity, lookup by socket)
// and the bound it is kept within.
#include "server/connections.h"

#include <gtest/gtest.h>

#include "server/serving_core.h"

namespace {

// Tests ConnectionTable, which keeps reading connections keyed by socket and chained from oldest
// to newest activity through each entry's Newer socket number, and ConnectionCap, which bounds the
// connection count by the descriptor limit. OldestFirst walks that chain from Oldest() with
// Find(), stopping at a negative Newer, so each ordering check also proves that the links and the
// lookup agree. Touch moves an entry to the newest end and stamps LastData, Erase unlinks from any
// position, and a reused socket number gets a fresh entry.
std::vector<int> OldestFirst(ConnectionTable& table) {
  std::vector<int> order;
  for (ReadingConnection* at = table.Oldest(); at;
       at = at->Newer < 0 ? nullptr : table.Find(at->Newer)) {
    order.push_back(at->Socket);
  }
  return order;
}

TEST(ConnectionTable, KeepsConnectionsInOrderOfActivity) {
  ConnectionTable table;
  // Insertion order is activity order: 7 is oldest, 12 newest.
  for (int socket : {7, 3, 12}) table.Insert(socket, in_addr{}, 100);
  EXPECT_EQ(table.Count(), 3);
  EXPECT_EQ(OldestFirst(table), (std::vector<int>{7, 3, 12}));

  table.Touch(*table.Find(7), 101);  // the oldest becomes the newest
  EXPECT_EQ(OldestFirst(table), (std::vector<int>{3, 12, 7}));
  table.Touch(*table.Find(7), 102);  // already the newest
  EXPECT_EQ(OldestFirst(table), (std::vector<int>{3, 12, 7}));
  EXPECT_EQ(table.Find(7)->LastData, 102);

  table.Erase(*table.Find(12));  // from the middle
  EXPECT_EQ(OldestFirst(table), (std::vector<int>{3, 7}));
  EXPECT_EQ(table.Find(12), nullptr);
  table.Erase(*table.Find(3));
  table.Erase(*table.Find(7));
  EXPECT_EQ(table.Count(), 0);
  EXPECT_EQ(table.Oldest(), nullptr);
}

TEST(ConnectionTable, ASocketReusedIsANewConnection) {
  ConnectionTable table;
  ReadingConnection& first = table.Insert(5, in_addr{}, 1);
  first.Packet.AddData("abc", 3);
  const std::uint32_t firstSerial = first.Serial;
  table.Erase(first);
  EXPECT_EQ(table.Find(5), nullptr);
  // A negative or never-used socket gives null rather than failing.
  EXPECT_EQ(table.Find(-1), nullptr);
  EXPECT_EQ(table.Find(1000), nullptr);

  ReadingConnection& second = table.Insert(5, in_addr{}, 2);
  // The Serial tells a new connection on a reused socket from the old one.
  EXPECT_NE(second.Serial, firstSerial);
  EXPECT_EQ(second.Packet.Length(), 0);  // nothing carried over
}

TEST(ConnectionTable, WorksOnAfterAFloodHasGone) {
  ConnectionTable table;
  // After 2000 entries are erased oldest first, the table must still link and find new entries.
  for (int socket = 0; socket < 2000; ++socket) table.Insert(socket, in_addr{}, 1);
  while (ReadingConnection* oldest = table.Oldest()) table.Erase(*oldest);
  EXPECT_EQ(table.Count(), 0);
  EXPECT_EQ(table.Find(1999), nullptr);
  for (int socket : {1500, 4}) table.Insert(socket, in_addr{}, 2);
  // The order follows insertion, not socket number.
  EXPECT_EQ(OldestFirst(table), (std::vector<int>{1500, 4}));
  table.Erase(*table.Find(1500));
  EXPECT_EQ(OldestFirst(table), (std::vector<int>{4}));
}

TEST(ConnectionCap, StaysWithinTheDescriptorLimit) {
  struct Case {
    int maxConnections, maxSessions;
    long limit;
    int expected;
  };
  // The expected values fit the lesser of the setting and the limit less 32 and four per session,
  // at least 8: 16384 - 32 - 256 = 16096, 1024 - 288 = 736, while 20000 - 288 = 19712 leaves the
  // setting of 16384, and 100 - 288 is negative, giving 8.
  const Case cases[] = {
      {16384, 64, 1 << 20, 16384},  // the setting when descriptors abound
      {16384, 64, 20000, 16384},
      {16384, 64, 16384, 16384 - 32 - 4 * 64},
      {16384, 64, 1024, 1024 - 32 - 4 * 64},
      {100, 64, 1024, 100},
      {0, 64, 1 << 20, 16384},  // unset: the default
      {16384, 64, 100, 8},      // never below a handful
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionCap(c.maxConnections, c.maxSessions, c.limit), c.expected)
        << c.maxConnections << " " << c.maxSessions << " " << c.limit;
  }
}

}  // namespace
