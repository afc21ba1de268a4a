// A front end for installation tests, on pipes: carries out EXTRACTFILE (the file
// gets the text "extracted <src>"), answers SYNC with OK (or FAILED once a listed
// source could not be extracted) and GETVAR with nothing. Tags and log lines are kept.
#pragma once
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "feproto.h"
#include "platform/files.h"
#include "platform/paths.h"

// The program under test writes tags into one pipe and reads answers from another. A reader thread
// reads the tags, records them, performs extractions and writes the answers. out_ is the only data
// both threads touch, and it is guarded by lock_.
class FakeFrontEnd {
 public:
  explicit FakeFrontEnd(std::set<std::string> missing = {}) : missing_(std::move(missing)) {
    int answers[2], tags[2];
    // Without both pipes the fake cannot work, so construction aborts.
    if (pipe2(answers, O_CLOEXEC) != 0 || pipe2(tags, O_CLOEXEC) != 0) abort();
    answers_in_ = fdopen(answers[0], "r");
    answers_out_ = fdopen(answers[1], "w");
    tags_in_ = fdopen(tags[0], "r");
    tags_out_ = fdopen(tags[1], "w");
    err_ = open_memstream(&err_buf_, &err_len_);
    setvbuf(answers_in_, nullptr, _IONBF, 0);
    fe_set_streams(answers_in_, tags_out_, err_);
    // The thread starts only after the streams are installed and every member it reads is set.
    reader_ = std::thread([this] { serve(); });
  }
  ~FakeFrontEnd() {
    fe_set_streams(stdin, stdout, stderr);
    // Closing the write end of the tag pipe gives serve() end of input, so this must happen before
    // the join or the join would never return.
    fclose(tags_out_);
    reader_.join();
    fclose(tags_in_);
    fclose(answers_out_);
    fclose(answers_in_);
    fclose(err_);
    free(err_buf_);
  }
  FakeFrontEnd(const FakeFrontEnd&) = delete;
  FakeFrontEnd& operator=(const FakeFrontEnd&) = delete;

  // Every tag up to the last SYNC the program waited for.
  std::string out() {
    std::lock_guard<std::mutex> hold(lock_);
    return out_;
  }
  std::string log() {
    fflush(err_);
    return std::string(err_buf_, err_len_);
  }

 private:
  // Returns the text between name=' and the next quote, or "" when the attribute is missing. For
  // "<EXTRACTFILE src='bin/x.dll' dest='...'>" with "src" it gives "bin/x.dll".
  static std::string attribute(const std::string& line, const std::string& name) {
    size_t at = line.find(name + "='");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return line.substr(at, line.find('\'', at) - at);
  }
  void extract(const std::string& line) {
    std::string src = attribute(line, "src");
    std::string dest = trelmon::platform::native_path(attribute(line, "dest"));
    // A listed source is not written. It only sets failed_, which the next SYNC reports.
    if (missing_.count(src) != 0) {
      failed_ = true;
      return;
    }
    // Parent directories are created first, taking everything before the last '/' of the native
    // path.
    trelmon::platform::make_directories(dest.substr(0, dest.find_last_of('/')));
    trelmon::platform::write_file_atomically(dest, "extracted " + src);
  }
  void serve() {
    char line[4096];
    // Tags longer than the 4096-byte buffer arrive in pieces, and each piece is handled as its own
    // line.
    while (fgets(line, sizeof line, tags_in_) != nullptr) {
      std::string tag = line;
      {
        std::lock_guard<std::mutex> hold(lock_);
        out_ += tag;
      }
      if (tag.compare(0, 13, "<EXTRACTFILE ") == 0) extract(tag);
      // Only SYNC and GETVAR get an answer; any other tag is recorded and not answered.
      const char* answer = tag.compare(0, 6, "<SYNC>") == 0 ? (failed_ ? "FAILED\n" : "OK\n")
                           : tag.compare(0, 8, "<GETVAR ") == 0 ? "\n"
                                                                : nullptr;
      // The failure flag clears after each SYNC, so only the batch that held a missing source gets
      // FAILED.
      if (tag.compare(0, 6, "<SYNC>") == 0) failed_ = false;
      if (answer != nullptr) {
        fputs(answer, answers_out_);
        fflush(answers_out_);
      }
    }
  }

  std::set<std::string> missing_;
  bool failed_ = false;
  FILE* answers_in_;
  FILE* answers_out_;
  FILE* tags_in_;
  FILE* tags_out_;
  FILE* err_;
  char* err_buf_ = nullptr;
  size_t err_len_ = 0;
  std::mutex lock_;
  std::string out_;
  std::thread reader_;
};
