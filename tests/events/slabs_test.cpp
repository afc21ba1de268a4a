// Slabs for events: blocks are distinct and aligned, emptied slabs are reused while
// kept and go back to the heap otherwise, and frees on other threads are safe.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "events/EventSlabs.h"
#include "events/TTValuesList.h"

namespace trelmon::domains::mb::userexit {
namespace {

class Slabs : public ::testing::Test {
 protected:
  void SetUp() override { keepSpareSlabs(true); }
  void TearDown() override {
    keepSpareSlabs(false);
    releaseSpareSlabs();
  }
};

// Enough blocks of this size to fill several slabs.
constexpr size_t kBlock = 200;
constexpr size_t kBlocksForFourSlabs = 4 * kSlabBytes / kBlock;

TEST_F(Slabs, BlocksAreDistinctAlignedAndReusedOnceFreed) {
  SlabCursor cursor;
  std::vector<void*> blocks;
  for (size_t i = 0; i < kBlocksForFourSlabs; ++i) {
    void* block = cursor.allocate(kBlock);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    std::memset(block, static_cast<int>(i), kBlock);  // the whole block is writable
    blocks.push_back(block);
  }
  std::vector<void*> sorted = blocks;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 1; i < sorted.size(); ++i) {
    const auto gap = reinterpret_cast<uintptr_t>(sorted[i]) - reinterpret_cast<uintptr_t>(sorted[i - 1]);
    ASSERT_GE(gap, kBlock) << "blocks overlap";
  }
  for (void* block : blocks) freeSlabBlock(block);

  // The emptied slabs serve the next round: no new slab is needed for the same load.
  const uint64_t before = slabsAllocated();
  blocks.clear();
  for (size_t i = 0; i < kBlocksForFourSlabs; ++i) blocks.push_back(cursor.allocate(kBlock));
  EXPECT_LE(slabsAllocated() - before, 1u);  // at most the one the cursor still fills
  for (void* block : blocks) freeSlabBlock(block);
}

// Threads come and go: the slabs a thread emptied serve the threads after it, and
// two threads filling side by side share what is kept.
TEST_F(Slabs, SlabsOfEndedThreadsServeNewThreads) {
  auto fill = [](std::vector<void*>* blocks) {
    SlabCursor cursor;
    for (size_t i = 0; i < kBlocksForFourSlabs; ++i) blocks->push_back(cursor.allocate(kBlock));
  };
  std::vector<void*> first, second;
  std::thread(fill, &first).join();
  std::thread(fill, &second).join();
  for (void* block : first) freeSlabBlock(block);
  for (void* block : second) freeSlabBlock(block);

  const uint64_t before = slabsAllocated();
  std::vector<void*> third, fourth;
  std::thread a(fill, &third), b(fill, &fourth);
  a.join();
  b.join();
  EXPECT_EQ(slabsAllocated() - before, 0u) << "kept slabs were not used again";
  for (void* block : third) freeSlabBlock(block);
  for (void* block : fourth) freeSlabBlock(block);
}

TEST_F(Slabs, NotKeptSlabsGoBackToTheHeap) {
  keepSpareSlabs(false);
  {
    SlabCursor cursor;
    std::vector<void*> blocks;
    for (size_t i = 0; i < kBlocksForFourSlabs; ++i) blocks.push_back(cursor.allocate(kBlock));
    for (void* block : blocks) freeSlabBlock(block);
  }
  // Nothing was kept: a new cursor needs new slabs (and LeakSanitizer sees none lost).
  const uint64_t before = slabsAllocated();
  SlabCursor cursor;
  void* block = cursor.allocate(kBlock);
  EXPECT_EQ(slabsAllocated() - before, 1u);
  freeSlabBlock(block);
}

TEST_F(Slabs, BlocksOutliveTheirCursorAndTooLargeOnesAreRefused) {
  std::vector<void*> blocks;
  {
    SlabCursor cursor;
    for (int i = 0; i < 10; ++i) blocks.push_back(cursor.allocate(kBlock));
    EXPECT_THROW(cursor.allocate(kMaxSlabBlock + 1), std::bad_alloc);
  }
  for (void* block : blocks) freeSlabBlock(block);  // the slab goes when its last block does
}

// Lists made through the allocator in one slab, freed through their shared pointers.
TEST_F(Slabs, SharedObjectsLiveInTheSlab) {
  SlabCursor cursor;
  boost::shared_ptr<TTValuesList> list =
      boost::allocate_shared<TTValuesList>(SlabAllocator<TTValuesList>(cursor));
  list->add("QueueName", "A", 1);
  ASSERT_NE(list->getValuesList(), nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(list->getValuesList()->value), "A");
  boost::shared_ptr<TTValuesList> copy = list;
  list.reset();
  EXPECT_EQ(copy->getValuesList()->length, 1);
}

// Producers hand their blocks to one consumer thread, which frees them while the
// producers go on filling: every block stays intact until it is freed, and the
// slabs are reused rather than taken from the heap again and again (the producers
// let the consumer catch up now and then, as the writer's passes do).
TEST_F(Slabs, FreesOnAnotherThreadWhileProducersFill) {
  constexpr int kProducers = 4;
  constexpr size_t kPerProducer = 20000;
  std::mutex mutex;
  std::vector<std::pair<unsigned char*, unsigned char>> handed;
  std::atomic<int> running{kProducers};
  std::atomic<size_t> handedCount{0}, freedCount{0};
  std::atomic<bool> damaged{false};
  std::thread consumer([&] {
    std::vector<std::pair<unsigned char*, unsigned char>> taken;
    for (;;) {
      const bool last = running.load() == 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        taken.swap(handed);
      }
      for (auto& [block, mark] : taken) {
        for (size_t i = 0; i < kBlock; ++i) {
          if (block[i] != mark) damaged = true;
        }
        freeSlabBlock(block);
        freedCount.fetch_add(1);
      }
      taken.clear();
      if (last) break;
      std::this_thread::yield();
    }
  });
  const uint64_t before = slabsAllocated();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      SlabCursor cursor;
      for (size_t i = 0; i < kPerProducer; ++i) {
        auto* block = static_cast<unsigned char*>(cursor.allocate(kBlock));
        const auto mark = static_cast<unsigned char>(p * 31 + i);
        std::memset(block, mark, kBlock);
        {
          std::lock_guard<std::mutex> lock(mutex);
          handed.emplace_back(block, mark);
        }
        const size_t count = handedCount.fetch_add(1) + 1;
        if (i % 2000 == 1999) {
          while (freedCount.load() < count) std::this_thread::yield();
        }
      }
      running.fetch_sub(1);
    });
  }
  for (std::thread& t : producers) t.join();
  consumer.join();
  EXPECT_FALSE(damaged.load());
  const uint64_t filled = kProducers * kPerProducer * kBlock / kSlabBytes;
  EXPECT_LT(slabsAllocated() - before, filled) << "emptied slabs were not used again";
}

}  // namespace
}  // namespace trelmon::domains::mb::userexit
