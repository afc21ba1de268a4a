// Helpers shared by the tree operations and the reader/writer of the hive.
#pragma once
#include "hive.h"

// Child of a branch by whole name; NULL when missing.
struct hive_entry *hive_child(const struct hive_entry *branch, const char *name, size_t len);
// Existing child branch or a new one; NULL when the child is a value or memory runs out.
struct hive_entry *hive_child_branch(struct hive_entry *branch, const char *name, size_t len);
// Sets the child value (new or existing value); 0 when the child is a branch or
// memory runs out.
int hive_child_set_value(struct hive_entry *branch, const char *name, size_t len,
                         const char *value, size_t value_len);
// Frees an entry and its subtree (back to the arena of the branch that held it).
void hive_entry_free(struct arena *a, struct hive_entry *e);
// The arena of a branch.
struct arena *hive_branch_arena(const struct hive_entry *branch);
