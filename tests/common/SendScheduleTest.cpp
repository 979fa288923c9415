// The order of the frames one side writes: control first, nodes round robin,
// each node's own frames in order, and a given-up node's data dropped.
#include <gtest/gtest.h>

#include "common/SendSchedule.h"

namespace tarnwix {
namespace {

// The default limits lie far above what these tests queue, so a call without limits empties the
// schedule.
std::vector<std::string> Batch(SendSchedule& schedule, std::size_t maxBytes = 1 << 20, std::size_t maxPackets = 64) {
    std::vector<std::string> batch;
    schedule.TakeBatch(batch, maxBytes, maxPackets);
    return batch;
}

TEST(SendSchedule, ControlFirstThenNodesInTurnsEachInItsOwnOrder) {
    SendSchedule schedule;
    schedule.PushNode(1, "a1", true);
    schedule.PushNode(1, "a2", true);
    // false marks a frame that is not data. It waits its turn behind the node's data, but DropData
    // leaves it in place.
    schedule.PushNode(1, "a-close", false);
    schedule.PushNode(2, "b1", true);
    schedule.PushControl("grant");
    schedule.PushNode(3, "c1", true);
    schedule.PushControl("open");
    EXPECT_EQ(schedule.Bytes(), 2u + 2 + 7 + 2 + 5 + 2 + 4);
    // Each round takes one frame per node: a1, b1, c1, then a2, and a-close once only node 1 is
    // left.
    EXPECT_EQ(Batch(schedule), (std::vector<std::string>{"grant", "open", "a1", "b1", "c1", "a2", "a-close"}));
    EXPECT_TRUE(schedule.Empty());
    EXPECT_EQ(schedule.Bytes(), 0u);
}

TEST(SendSchedule, ABatchStopsAtItsBytesButTakesAtLeastOneFrame) {
    SendSchedule schedule;
    schedule.PushNode(1, std::string(100, 'a'), true);
    schedule.PushNode(1, std::string(100, 'a'), true);
    schedule.PushNode(2, std::string(100, 'b'), true);
    // The first frame has 100 bytes, more than the limit, and still goes; otherwise it would hold
    // up the queue for good.
    EXPECT_EQ(Batch(schedule, 10).size(), 1u);
    // Two frames make 200 bytes, so the limit ends a batch once it is reached and does not keep
    // out the frame that crosses it.
    EXPECT_EQ(Batch(schedule, 150).size(), 2u) << "b's turn, then a's";
    EXPECT_TRUE(schedule.Empty());
    schedule.PushControl("x");
    schedule.PushControl("y");
    EXPECT_EQ(Batch(schedule, 1 << 20, 1), std::vector<std::string>{"x"});
    EXPECT_EQ(Batch(schedule), std::vector<std::string>{"y"});
}

TEST(SendSchedule, DroppingANodesDataKeepsItsCloseAndTheOthers) {
    SendSchedule schedule;
    schedule.PushNode(1, "a1", true);
    schedule.PushNode(2, "b1", true);
    schedule.PushNode(1, "a2", true);
    schedule.PushNode(1, "a-end", false);
    // The result is the number of bytes dropped, "a1" and "a2" here, and 0 for an id with nothing
    // queued.
    EXPECT_EQ(schedule.DropData(1), 4u);
    EXPECT_EQ(schedule.DropData(7), 0u);
    EXPECT_TRUE(schedule.HasQueued(1));
    // Node 1 keeps its place ahead of node 2 although its data has gone.
    EXPECT_EQ(Batch(schedule), (std::vector<std::string>{"a-end", "b1"}));
    // An id whose frames all went may queue again and gets a fair turn.
    schedule.PushNode(2, "b2", true);
    schedule.PushNode(2, "b3", true);
    EXPECT_EQ(schedule.DropData(2), 4u);
    EXPECT_FALSE(schedule.HasQueued(2));
    EXPECT_TRUE(schedule.Empty());
    schedule.PushNode(2, "b4", true);
    schedule.PushNode(3, "c1", true);
    EXPECT_EQ(Batch(schedule), (std::vector<std::string>{"b4", "c1"}));
}

}  // namespace
}  // namespace tarnwix
