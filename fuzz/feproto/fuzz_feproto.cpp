// Feeds arbitrary bytes to the patcher as the front end's answers: variables of
// several buffer sizes, booleans, SYNC and the lock and log file questions, until
// the input runs out.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "feproto.h"

namespace {

// An answer as the caller sees it: a C string of at most size - 2 characters, with
// no line feed, and not empty when reported as answered.
void check(int answered, const char* buf, size_t size) {
  size_t len = strnlen(buf, size);
  if (len >= size) abort();
  if (size >= 2 && len > size - 2) abort();
  if (memchr(buf, '\n', len) != nullptr) abort();
  if (answered != (len > 0)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static FILE* out = fopen("/dev/null", "w");
  // The first byte chooses the buffer sizes; the rest is the answer stream.
  size_t var_size = 1 + data[0] % 40;
  std::vector<char> input(data + 1, data + size);
  FILE* in = input.empty() ? fopen("/dev/null", "r") : fmemopen(input.data(), input.size(), "r");
  if (in == nullptr || out == nullptr) abort();
  fe_set_streams(in, out, out);
  std::vector<char> buf(var_size);
  char path[256];
  for (int round = 0; round < 64 && !feof(in); round++) {
    switch (round % 5) {
      case 0:
        check(fe_ask_var("INSTALLDIR", buf.data(), buf.size()), buf.data(), buf.size());
        break;
      case 1: {
        int value = 7;
        int answered = fe_ask_bool("BACKUP", &value);
        if (answered ? (value != 0 && value != 1) : value != 7) abort();
        break;
      }
      case 2:
        fe_sync();
        break;
      case 3:
        check(fe_get_lock_file(path, sizeof(path)), path, sizeof(path));
        break;
      default:
        check(fe_get_log_file(path, sizeof(path)), path, sizeof(path));
        break;
    }
  }
  fe_set_streams(stdin, nullptr, nullptr);
  fclose(in);
  return 0;
}
