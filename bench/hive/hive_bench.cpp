// hive_bench: the hive reader and writer on a realistic million-entry manifest, with a
// plain fgets loop over the same file as the baseline, and lookups in a wide branch.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "hive/hive.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed wall-clock seconds on the steady clock, which does not jump with system time changes;
// every figure below is built from this.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Thousands of components, each with three revisions and their file lists, plus the
// patches that use them: the shape of a long-lived installation's manifest.
long write_manifest(const std::string& path, int components) {
  // Returns the number of lines written, or -1 when the file cannot be created. The count is kept
  // by hand beside each fprintf, so each increment must match the newlines in its format string.
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return -1;
  long lines = 0;
  fprintf(f, "Product\n.InstallDir=D:\\Prod\n.BackupDir=D:\\Prod\\.backups\n"
             ".LongName=Sarnet Monitor\n.Version=7.1.0\n");
  lines += 5;
  fprintf(f, "Components\n");
  lines++;
  for (int c = 0; c < components; c++) {
    fprintf(f, ".component%05d\n..CurrentRevision=3\n..Uninstall\n...remove=bin\\cleanup.exe %d\n"
               "..Revisions\n", c, c);
    // Each component writes 5 lines plus 3 revisions of 3 + 20 lines, 74 in all. With 13500
    // components: 6 header lines, 999000 component lines, 1 for Patches and 1350 × 13 patch lines,
    // 1016557 in total.
    lines += 5;
    for (int r = 1; r <= 3; r++) {
      fprintf(f, "...%d\n....RefCount=%d\n....Files\n", r, 1 + c % 3);
      lines += 3;
      for (int k = 0; k < 20; k++) {
        fprintf(f, ".....bin/c%05d/lib%02d.dll=bin\\c%05d\\lib%02d.dll\n", c, k, c, k);
        lines++;
      }
    }
  }
  fprintf(f, "Patches\n");
  lines++;
  for (int p = 0; p < components / 10; p++) {
    fprintf(f, ".fixpack-%04d\n..AddRemoveKey=Sarnet Monitor 7.1.0: fixpack-%04d\n..Uses\n", p, p);
    lines += 3;
    for (int u = 0; u < 10; u++) {
      // Patch p uses components p*10 to p*10+9. With 13500 components and 1350 patches this
      // reaches 13499 at most, so each component is used exactly once and the modulo never wraps.
      fprintf(f, "...component%05d=3\n", (p * 10 + u) % components);
      lines++;
    }
  }
  fclose(f);
  return lines;
}

// The buffer holds HIVE_LINE_MAX characters plus the terminator, so a line of the hive's longest
// length takes one fgets call. Summing each line's first byte into the printed checksum gives the
// loop a visible result. The time includes fopen and fclose.
double fgets_pass(const std::string& path, long* checksum) {
  char line[HIVE_LINE_MAX + 1];
  auto start = Clock::now();
  FILE* f = fopen(path.c_str(), "r");
  long sum = 0;
  while (fgets(line, sizeof(line), f) != nullptr) sum += line[0];
  fclose(f);
  double t = seconds_since(start);
  *checksum += sum;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // hive_bench [ROUNDS [files]]: "files" stops after the load and save figures.
  int rounds = argc > 1 ? atoi(argv[1]) : 5;
  bool files_only = argc > 2 && std::string(argv[2]) == "files";
  if (rounds < 1) rounds = 1;
  char dir_template[] = "/tmp/hive-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return 1;
  std::string manifest = std::string(dir) + "/manifest.hive";
  std::string saved = std::string(dir) + "/saved.hive";
  long lines = write_manifest(manifest, 13500);
  printf("manifest: %ld entries\n", lines);

  long checksum = 0;
  // The 1e9 starting values make the first round's times replace them. The first load is also kept
  // apart because its memory comes fresh from the system.
  double best_fgets = 1e9, best_load = 1e9, best_save = 1e9, best_free = 1e9, first_load = 0;
  fgets_pass(manifest, &checksum);  // warm the page cache
  for (int i = 0; i < rounds; i++) {
    best_fgets = std::min(best_fgets, fgets_pass(manifest, &checksum));
    hive* h = hive_new();
    auto start = Clock::now();
    int rc = hive_load(h, manifest.c_str());
    double load = seconds_since(start);
    if (i == 0) first_load = load;
    best_load = std::min(best_load, load);
    // The load time is recorded before rc is checked, but a failed load ends the run before
    // anything is printed.
    if (rc != 0) {
      fprintf(stderr, "load failed: %d\n", rc);
      return 1;
    }
    start = Clock::now();
    if (hive_save(h, saved.c_str()) != 0) {
      fprintf(stderr, "save failed\n");
      return 1;
    }
    best_save = std::min(best_save, seconds_since(start));
    start = Clock::now();
    hive_free(h);
    best_free = std::min(best_free, seconds_since(start));
  }
  printf("best of %d rounds:\n", rounds);
  printf("fgets loop (baseline): %8.1f ms  %6.1f ns/line\n", best_fgets * 1e3, best_fgets * 1e9 / lines);
  // The speed is baseline over load. For example, fgets taking 40 ms and a load taking 160 ms
  // gives 0.25.
  printf("hive_load:             %8.1f ms  %6.1f ns/entry  speed vs fgets %.2f (target >= 0.25)\n",
         best_load * 1e3, best_load * 1e9 / lines, best_fgets / best_load);
  printf("hive_load, first round:%8.1f ms  %6.1f ns/entry  speed vs fgets %.2f (memory fresh from "
         "the system)\n",
         first_load * 1e3, first_load * 1e9 / lines, best_fgets / first_load);
  printf("hive_save:             %8.1f ms  %6.1f ns/entry  speed vs load  %.2f (target >= 1)\n",
         best_save * 1e3, best_save * 1e9 / lines, best_load / best_save);
  printf("hive_free:             %8.1f ms\n", best_free * 1e3);

  if (files_only) {
    unlink(manifest.c_str());
    unlink(saved.c_str());
    rmdir(dir);
    return 0;
  }

  // Lookups in one branch of 100000 children, by whole name and through a path.
  const int wide = 100000;
  hive* h = hive_new();
  hive_entry* files = hive_make_branch(h, nullptr, "/Files");
  std::vector<std::string> names;
  for (int i = 0; i < wide; i++) {
    names.push_back("module" + std::to_string(i) + ".dll");
    hive_set_value_whole(h, files, "x", "%s", names.back().c_str());
  }
  std::vector<int> order(wide);
  for (int i = 0; i < wide; i++) order[i] = i;
  // A fixed seed gives the same shuffled order on every run, and the shuffle keeps lookups from
  // following insertion order.
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  const int lookups = 1000000;
  long found = 0;
  auto start = Clock::now();
  for (int i = 0; i < lookups; i++) {
    // i % wide walks the shuffled order ten times over the one million lookups.
    const std::string& n = names[order[i % wide]];
    found += hive_lookup(h, files, n.c_str(), 1) != nullptr;
  }
  double hit = seconds_since(start);
  start = Clock::now();
  for (int i = 0; i < lookups; i++) {
    // The path form names the same children as names[], because both use the same index.
    found += hive_get_value(h, nullptr, "/Files/module%d.dll", order[i % wide]) != nullptr;
  }
  double path = seconds_since(start);
  start = Clock::now();
  for (int i = 0; i < lookups; i++) {
    // No "absent" name was inserted, so every lookup here misses. Unlike the hit loop, building
    // each name's string is part of the timed work.
    found += hive_lookup(h, files, ("absent" + std::to_string(i % wide)).c_str(), 1) != nullptr;
  }
  double miss = seconds_since(start);
  hive_free(h);
  printf("lookup in %d children: hit %.0f ns, via path %.0f ns, miss %.0f ns (target < 1000)\n",
         wide, hit * 1e9 / lookups, path * 1e9 / lookups, miss * 1e9 / lookups);
  // Hits and path lookups should each find every name, and misses none, so the expected total is 2
  // × lookups.
  if (found != 2L * lookups) fprintf(stderr, "lookups found %ld of %d\n", found, 2 * lookups);
  printf("(checksum %ld)\n", checksum);
  unlink(manifest.c_str());
  unlink(saved.c_str());
  rmdir(dir);
  return 0;
}
