// Backup throughput: 200 files of mixed size and content (text and binary, 50 MB in
// all) into one Cratekit archive at level 1, on one thread and on two, against the
// bzip2 command at -1 compressing the same files one by one in the same run.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/cratekit.h"

namespace {

// Total 50u << 20 is 52428800 bytes, shared by 200 files; file_sizes can fall slightly short of
// it, so main sums the real sizes for the MB figure.
constexpr int kFiles = 200;
constexpr size_t kTotal = 50u << 20;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sizes from 4 KB up, in a fixed pseudo-random mix, scaled to kTotal.
std::vector<size_t> file_sizes(std::mt19937& rng) {
  std::vector<double> weights;
  double sum = 0;
  for (int i = 0; i < kFiles; i++) {
    // Each weight is e raised to a uniform draw in [0, 5), so one file's weight can be up to about
    // 148 times another's, which gives a skewed mix of small and large files.
    double w = std::exp(std::uniform_real_distribution<double>(0, 5)(rng));
    weights.push_back(w);
    sum += w;
  }
  std::vector<size_t> sizes;
  // Every file gets 4096 bytes plus a weighted share of the remaining 52428800 - 819200 = 51609600
  // bytes; each share is truncated, so the sum can be up to 200 bytes under kTotal.
  for (double w : weights) sizes.push_back(4096 + (size_t)((kTotal - kFiles * 4096.0) * w / sum));
  return sizes;
}

// Text is words from the list, with a newline about one time in nine and a number about one time
// in five. Binary alternates, by coin flip, 256 random bytes with 64 copies of one 4-byte value.
std::string content(std::mt19937& rng, size_t size, bool text) {
  static const char* words[] = {"transaction", "broker", "flow", "node", "message", "queue",
                                "event", "tracking", "reply", "input", "output", "patch"};
  std::string s;
  s.reserve(size + 32);
  if (text) {
    while (s.size() < size) {
      s += words[rng() % 12];
      s += (rng() % 9 == 0) ? "\n" : " ";
      if (rng() % 5 == 0) s += std::to_string(rng() % 100000);
    }
  } else {
    // Binary with some structure: runs of random bytes and of repeated records.
    while (s.size() < size) {
      if (rng() % 2) {
        for (int i = 0; i < 256; i++) s += static_cast<char>(rng());
      } else {
        uint32_t v = rng();
        // Appends v's four bytes in host byte order, 64 times, making 256 bytes of one repeated
        // record.
        for (int i = 0; i < 64; i++) s.append(reinterpret_cast<const char*>(&v), 4);
      }
    }
  }
  // The loops stop only after passing size, overshooting by up to one piece (256 bytes for
  // binary), so the string is cut back to exactly size.
  s.resize(size);
  return s;
}

double run_bzip2(const std::vector<std::string>& paths, const std::string& out_dir) {
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < paths.size(); i++) {
    // One child per file, each waited for before the next starts, so bzip2 runs serially and its
    // process start-up counts in the time.
    pid_t pid = fork();
    if (pid == 0) {
      std::string out = out_dir + "/" + std::to_string(i) + ".bz2";
      // stdin and stdout become the source and output files; exit code 127 on any failure makes
      // the parent's status check abort the run.
      if (!freopen(paths[i].c_str(), "rb", stdin) || !freopen(out.c_str(), "wb", stdout)) _exit(127);
      execlp("bzip2", "bzip2", "-1", "-c", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "bzip2 failed on %s\n", paths[i].c_str());
      exit(1);
    }
  }
  return seconds_since(start);
}

double run_crate(const std::vector<crate_source>& sources, const std::string& archive, int threads) {
  auto start = std::chrono::steady_clock::now();
  int err = 0;
  crate* c = crate_create(archive.c_str(), &err);
  if (c == nullptr) exit(1);
  // Anything short of every source added, or a failed close, ends the benchmark; close is part of
  // the timed span.
  size_t added = crate_add_batch(c, sources.data(), sources.size(), 0, 1, threads, nullptr, nullptr);
  if (added != sources.size() || !crate_close(c, 1, &err)) {
    fprintf(stderr, "archive failed: %zu added, error %d\n", added, err);
    exit(1);
  }
  return seconds_since(start);
}

}  // namespace

int main() {
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/cratekit-bench-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) return 1;
  std::string dir = made;
  std::filesystem::create_directories(dir + "/src");
  std::filesystem::create_directories(dir + "/bz2");
  // A fixed seed makes the sizes and contents the same on every run.
  std::mt19937 rng(20260101);
  std::vector<size_t> sizes = file_sizes(rng);
  std::vector<std::string> paths, names;
  size_t total = 0;
  for (int i = 0; i < kFiles; i++) {
    bool text = i % 2 == 0;
    // Even indices are text and odd ones binary; archive names use backslash separators, while the
    // files on disk are just numbered.
    names.push_back(std::string(text ? "doc\\file" : "bin\\file") + std::to_string(i) + (text ? ".txt" : ".dat"));
    paths.push_back(dir + "/src/" + std::to_string(i));
    std::string data = content(rng, sizes[i], text);
    FILE* f = fopen(paths.back().c_str(), "wb");
    if (f == nullptr || fwrite(data.data(), 1, data.size(), f) != data.size()) return 1;
    fclose(f);
    total += data.size();
  }
  std::vector<crate_source> sources;
  // The sources hold c_str pointers into paths and names, so those vectors must not change while
  // sources is in use.
  for (int i = 0; i < kFiles; i++) sources.push_back({paths[i].c_str(), names[i].c_str()});

  double mb = total / 1048576.0;
  double t_bzip2 = run_bzip2(paths, dir + "/bz2");
  double t_one = run_crate(sources, dir + "/one.bak", 1);
  double t_two = run_crate(sources, dir + "/two.bak", 2);
  std::error_code ec;
  bool same = std::filesystem::file_size(dir + "/one.bak", ec) ==
                  std::filesystem::file_size(dir + "/two.bak", ec) &&
              system(("cmp -s " + dir + "/one.bak " + dir + "/two.bak").c_str()) == 0;
  printf("backup of %d files, %.1f MB, bzip2 level 1 (%ld cores online)\n", kFiles, mb,
         sysconf(_SC_NPROCESSORS_ONLN));
  printf("  bzip2 -1 command, file by file: %6.2f s  %6.1f MB/s  (baseline)\n", t_bzip2, mb / t_bzip2);
  printf("  Cratekit, one thread:           %6.2f s  %6.1f MB/s  %.2fx\n", t_one, mb / t_one, t_bzip2 / t_one);
  printf("  Cratekit, two threads:          %6.2f s  %6.1f MB/s  %.2fx\n", t_two, mb / t_two, t_bzip2 / t_two);
  printf("  archives identical: %s\n", same ? "yes" : "NO");
  std::filesystem::remove_all(dir, ec);
  // The exit status reports only that identity, not the speed figures.
  return same ? 0 : 1;
}
