/*
 * Checks both orders in which a message id can be filed and answered. Answer hands back a filed
 * entry and removes it; with none filed it keeps the error until TakeEarly collects it. The bulk
 * removals must leave such kept errors alone.
 */
#include "sdk/mq/mqtt/internal/message_ids.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mq::internal {
namespace {

using Kind = MessageIds::Kind;

TEST(MessageIdsTest, AnAnswerFindsItsEntryOrWaitsForIt) {
  MessageIds ids;
  PendingOperations pending;
  const PendingOperations::Ticket ticket =
      pending.Add(nullptr, std::chrono::steady_clock::now() + std::chrono::hours(1), errors::New("timeout"));

  // Filed first, answered after.
  ids.File(1, {Kind::kPublish, ticket});
  EXPECT_EQ(ids.Size(), 1u);
  errors::Error answer = errors::New("refused");
  std::optional<MessageIds::Entry> entry = ids.Answer(1, &answer);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->kind, Kind::kPublish);
  EXPECT_EQ(entry->ticket, ticket);
  EXPECT_EQ(answer.message(), "refused");  // still the caller's
  EXPECT_EQ(ids.Size(), 0u);
  // An answer that met its entry leaves nothing behind as early.
  EXPECT_FALSE(ids.TakeEarly(1).has_value());

  // Answered before it was filed: kept once for the caller.
  errors::Error early = errors::New("written");
  EXPECT_FALSE(ids.Answer(2, &early).has_value());
  // Size counts filed entries only, not the answer now held for id 2.
  EXPECT_EQ(ids.Size(), 0u);
  std::optional<errors::Error> got = ids.TakeEarly(2);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message(), "written");
  EXPECT_FALSE(ids.TakeEarly(2).has_value());
}

TEST(MessageIdsTest, DropIfAndClearTakeOnlyFiledEntries) {
  MessageIds ids;
  ids.File(1, {Kind::kPublish, nullptr});
  ids.File(2, {Kind::kSubscribe, nullptr});
  ids.File(3, {Kind::kProbe, nullptr});
  errors::Error early;
  EXPECT_FALSE(ids.Answer(4, &early).has_value());

  std::vector<Kind> dropped;
  // The predicate picks what stays: of ids 1, 2 and 3 only the kPublish entry 1 remains, and the
  // other two go to the second callback.
  ids.DropIf([](const MessageIds::Entry& e) { return e.kind == Kind::kPublish; },
             [&](MessageIds::Entry e) { dropped.push_back(e.kind); });
  EXPECT_EQ(dropped.size(), 2u);
  EXPECT_EQ(ids.Size(), 1u);
  errors::Error answer;
  EXPECT_TRUE(ids.Answer(1, &answer).has_value());

  // Answering id 1 emptied the table, so Clear needs a new entry to remove.
  ids.File(5, {Kind::kUnsubscribe, nullptr});
  ids.Clear();
  EXPECT_EQ(ids.Size(), 0u);
  EXPECT_TRUE(ids.TakeEarly(4).has_value());  // early answers stay for their callers
}

}  // namespace
}  // namespace mq::internal
