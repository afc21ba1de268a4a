// Pooled table on its own: against a reference map under random inserts and removals,
// and with copied keys in fixed slots (the backup file set).
#include "hive/hive_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

namespace {

TEST(HiveTable, MatchesAReferenceMapUnderChurn) {
  htab t;
  htab_init(&t, 1);
  std::map<std::string, long> ref;
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; step++) {
    std::string key = "f" + std::to_string(rng() % 700);
    htab_pos pos;
    bool present = htab_find(&t, key.data(), key.size(), &pos) == 1;
    ASSERT_EQ(present, ref.count(key) == 1) << key;
    if (present) {
      ASSERT_EQ(reinterpret_cast<long>(htab_value(pos)), ref[key]);
      if (rng() % 3 != 0) {
        htab_remove(&t, pos);
        ref.erase(key);
      }
    } else {
      ASSERT_EQ(htab_insert(&t, key.data(), key.size(), reinterpret_cast<void*>(long{step}), &pos), 1);
      ref[key] = step;
    }
    ASSERT_EQ(t.count, ref.size());
  }
  std::set<std::string> seen;
  htab_iter it;
  htab_pos pos;
  htab_iter_start(&t, &it);
  while (htab_iter_next(&it, &pos)) seen.insert(htab_key(pos));
  EXPECT_EQ(seen.size(), ref.size());
  for (const auto& kv : ref) EXPECT_EQ(seen.count(kv.first), 1u);
  htab_free(&t);
}

TEST(HiveTable, CopiedKeysHaveAFixedSlot) {
  htab t;
  htab_init(&t, 1);
  std::string key(255, 'k');
  htab_pos pos;
  ASSERT_EQ(htab_insert(&t, key.data(), key.size(), nullptr, &pos), 1);
  key[0] = 'x';  // the table kept its own copy
  EXPECT_EQ(std::string(htab_key(pos)), std::string(255, 'k'));
  std::string too_long(256, 'k');
  EXPECT_EQ(htab_insert(&t, too_long.data(), too_long.size(), nullptr, &pos), 0);
  EXPECT_EQ(t.count, 1u);
  htab_free(&t);
}

}  // namespace
