// Work on several threads taken back in order: whatever the workers' timing,
// items come back in the order they were handed over, each with its place
// (workers take them in that order), and no more than the window is out.
#include "platform/orderedwork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

struct Item {
    unsigned index = 0;
    unsigned delayMicroseconds = 0;
    ULONGLONG place = 0;
    std::atomic<bool> done{false};
};

std::atomic<int> outNow{0};
std::atomic<int> mostOut{0};

void DoItem(void* item, ULONGLONG place) {
    Item* it = static_cast<Item*>(item);
    it->place = place;
    int out = outNow.fetch_add(1) + 1;
    int most = mostOut.load();
    while (out > most && !mostOut.compare_exchange_weak(most, out)) {
    }
    if (it->delayMicroseconds != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(it->delayMicroseconds));
    outNow.fetch_sub(1);
    it->done = true;
}

struct Case {
    DWORD threads;
    DWORD window;
    unsigned items;
};

class OrderedWorkTest : public ::testing::TestWithParam<Case> {};

TEST_P(OrderedWorkTest, ItemsComeBackInOrderWithTheirPlaces) {
    const Case c = GetParam();
    mostOut = 0;
    std::mt19937 random(c.threads * 7919u + c.items);
    std::vector<Item> items(c.items);
    for (unsigned i = 0; i < c.items; ++i) {
        items[i].index = i;
        // Mostly quick, now and then one that keeps its worker: later items
        // finish before earlier ones.
        items[i].delayMicroseconds = random() % 16 == 0 ? 2000 : random() % 50;
    }
    ORDERED_WORK* work = StartOrderedWork(c.threads, c.window, DoItem);
    ASSERT_NE(work, nullptr);
    std::vector<unsigned> back;
    auto takeBack = [&](bool wait) {
        while (Item* it =
                   static_cast<Item*>(TakeOrderedWork(work, wait ? DWORD(INFINITE) : DWORD(0)))) {
            EXPECT_TRUE(it->done.load());
            back.push_back(it->index);
        }
    };
    unsigned mostPending = 0, pending = 0;
    for (unsigned i = 0; i < c.items; ++i) {
        while (OrderedWorkFull(work)) {
            Item* it = static_cast<Item*>(TakeOrderedWork(work, INFINITE));
            ASSERT_NE(it, nullptr);
            back.push_back(it->index);
        }
        QueueOrderedWork(work, &items[i]);
        pending = i + 1 - static_cast<unsigned>(back.size());
        mostPending = pending > mostPending ? pending : mostPending;
        if (i % 3 == 0)
            takeBack(false);
    }
    takeBack(true);
    EXPECT_FALSE(OrderedWorkPending(work));
    EXPECT_EQ(TakeOrderedWork(work, INFINITE), nullptr);
    StopOrderedWork(work);

    ASSERT_EQ(back.size(), c.items);
    for (unsigned i = 0; i < c.items; ++i) {
        EXPECT_EQ(back[i], i);
        EXPECT_EQ(items[i].place, i + 1) << "item " << i;
    }
    EXPECT_LE(mostPending, c.window < 1 ? 1u : c.window);
    EXPECT_LE(mostOut.load(), static_cast<int>(c.threads));
}

INSTANTIATE_TEST_SUITE_P(Threads, OrderedWorkTest,
                         ::testing::Values(Case{1, 4, 300}, // on the order thread itself
                                           Case{2, 1, 200}, // a window of one
                                           Case{2, 128, 2000}, Case{8, 16, 2000},
                                           Case{16, 1024, 3000}));

// Stopping with items still out waits for them: none is done after the stop
// returns, and nothing is left running.
TEST(OrderedWork, StopWaitsForItemsStillOut) {
    std::vector<Item> items(40);
    for (Item& it : items)
        it.delayMicroseconds = 500;
    ORDERED_WORK* work = StartOrderedWork(4, 64, DoItem);
    ASSERT_NE(work, nullptr);
    for (Item& it : items)
        QueueOrderedWork(work, &it);
    StopOrderedWork(work);
    for (Item& it : items)
        EXPECT_TRUE(it.done.load());
}

} // namespace
