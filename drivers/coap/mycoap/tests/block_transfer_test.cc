#include "drivers/coap/mycoap/internal/block_transfer.h"

#include <gtest/gtest.h>

#include "drivers/coap/mycoap/tests/fake_clock.h"

namespace mycoap::internal {
namespace {

using namespace std::chrono_literals;
using Outcome = BodyAssembler::Outcome;

using test::FakeClock;

BodyAssembler::Options Limits(FakeClock& clock, size_t body, size_t entries, size_t bytes) {
  BodyAssembler::Options o;
  o.maxBodySize = body;
  o.maxEntries = entries;
  o.maxBytes = bytes;
  o.lifetime = 60s;
  o.now = clock.Fn();
  return o;
}

TEST(BlockOptionTest, ReadsAndWritesNumberMoreAndSize) {
  struct Case {
    std::string value;
    std::optional<Block> want;
  } const kCases[] = {
      {"", Block{0, false, 0}},
      {"\x0e", Block{0, true, 6}},
      {"\x16", Block{1, false, 6}},
      {std::string("\xff\xff\xfe", 3), Block{0xFFFFF, true, 6}},
      {"\x07", std::nullopt},                       // size 7 is reserved
      {std::string("\x01\x00\x00\x00", 4), std::nullopt},  // longer than 3 bytes
  };
  for (const Case& c : kCases) {
    std::optional<Block> got = ReadBlock(c.value);
    EXPECT_EQ(got, c.want);
    if (got) {
      EXPECT_EQ(ReadBlock(BlockOption(kBlock1, *got).value), got);
    }
  }
  EXPECT_EQ((Block{0, false, 0}.size()), 16u);
  EXPECT_EQ((Block{0, false, 6}.size()), 1024u);
}

// Blocks in order make the body; anything that breaks the order, or the
// limit, ends it.
TEST(BodyAssemblerTest, OrderAndLimits) {
  FakeClock clock;
  BodyAssembler bodies(Limits(clock, 100, 10, 1000));
  const std::string b16(16, 'a');
  EXPECT_EQ(bodies.Add("k", Block{0, true, 0}, b16, std::nullopt).outcome, Outcome::kContinue);
  EXPECT_EQ(bodies.Add("k", Block{1, true, 0}, std::string(16, 'b'), std::nullopt).outcome, Outcome::kContinue);
  BodyAssembler::Added last = bodies.Add("k", Block{2, false, 0}, "cc", std::nullopt);
  EXPECT_EQ(last.outcome, Outcome::kComplete);
  EXPECT_EQ(last.body, b16 + std::string(16, 'b') + "cc");
  EXPECT_EQ(bodies.Entries(), 0u);
  EXPECT_EQ(bodies.Bytes(), 0u);

  // A single block that is the last: the body at once.
  EXPECT_EQ(bodies.Add("k", Block{0, false, 6}, "x", std::nullopt).body, "x");
  // A later block without its first, a missing block, a short middle block.
  EXPECT_EQ(bodies.Add("k", Block{1, true, 0}, b16, std::nullopt).outcome, Outcome::kIncomplete);
  EXPECT_EQ(bodies.Add("k", Block{0, true, 0}, b16, std::nullopt).outcome, Outcome::kContinue);
  EXPECT_EQ(bodies.Add("k", Block{2, true, 0}, b16, std::nullopt).outcome, Outcome::kIncomplete);
  EXPECT_EQ(bodies.Add("k", Block{1, true, 0}, b16, std::nullopt).outcome, Outcome::kIncomplete);  // forgotten
  EXPECT_EQ(bodies.Add("k", Block{0, true, 0}, "short", std::nullopt).outcome, Outcome::kIncomplete);
  // A smaller block size after the first block: offsets still match.
  EXPECT_EQ(bodies.Add("k", Block{0, true, 1}, std::string(32, 'a'), std::nullopt).outcome, Outcome::kContinue);
  EXPECT_EQ(bodies.Add("k", Block{2, false, 0}, "z", std::nullopt).body, std::string(32, 'a') + "z");
  // Past the body limit: announced by Size1, or reached.
  EXPECT_EQ(bodies.Add("k", Block{0, true, 0}, b16, 101).outcome, Outcome::kTooLarge);
  for (uint32_t n = 0; n < 6; ++n) {
    EXPECT_EQ(bodies.Add("k", Block{n, true, 0}, b16, std::nullopt).outcome, Outcome::kContinue) << n;
  }
  EXPECT_EQ(bodies.Add("k", Block{6, true, 0}, b16, std::nullopt).outcome, Outcome::kTooLarge);
  EXPECT_EQ(bodies.Entries(), 0u);
  EXPECT_EQ(bodies.Bytes(), 0u);
}

// A flood of first blocks from many senders keeps the bodies in progress
// within their limits; an idle body goes after its lifetime.
TEST(BodyAssemblerTest, AFloodOfFirstBlocksStaysBounded) {
  FakeClock clock;
  BodyAssembler bodies(Limits(clock, 65536, 50, 4096));
  for (int sender = 0; sender < 10000; ++sender) {
    bodies.Add("sender-" + std::to_string(sender), Block{0, true, 6}, std::string(1024, 'x'), std::nullopt);
    ASSERT_LE(bodies.Bytes(), 4096u);
    ASSERT_LE(bodies.Entries(), 50u);
  }
  EXPECT_GT(bodies.Evicted(), 9000u);
  clock.now += 61s;
  bodies.Add("late", Block{0, true, 4}, std::string(256, 'y'), std::nullopt);
  EXPECT_EQ(bodies.Entries(), 1u);
}

TEST(ReplyStoreTest, KeepsTheLatestReplyOfEachSender) {
  FakeClock clock;
  ReplyStore store(ReplyStore::Options{10, 100000, 60s, clock.Fn()});
  Message reply;
  reply.type = kAcknowledgement;
  reply.code = kContent;
  reply.payload = std::string(3000, 'r');
  store.Put("s1", "a/b", reply);
  ASSERT_TRUE(store.Find("s1", "a/b"));
  EXPECT_EQ(store.Find("s1", "a/b")->payload, reply.payload);
  EXPECT_FALSE(store.Find("s1", "other"));
  EXPECT_FALSE(store.Find("s2", "a/b"));
  reply.payload = "second";
  store.Put("s1", "c", reply);
  EXPECT_FALSE(store.Find("s1", "a/b"));
  EXPECT_EQ(store.Find("s1", "c")->payload, "second");
  EXPECT_EQ(store.Entries(), 1u);
  clock.now += 61s;
  EXPECT_FALSE(store.Find("s1", "c"));
}

TEST(BlockOfTest, SplitsAtTheBlockSize) {
  const std::string whole(2500, 'w');
  bool more = false;
  EXPECT_EQ(BlockOf(whole, Block{0, false, 6}, &more)->size(), 1024u);
  EXPECT_TRUE(more);
  EXPECT_EQ(BlockOf(whole, Block{2, false, 6}, &more)->size(), 452u);
  EXPECT_FALSE(more);
  EXPECT_FALSE(BlockOf(whole, Block{3, false, 6}, &more));
}

}  // namespace
}  // namespace mycoap::internal
