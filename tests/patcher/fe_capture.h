// Captures the front-end protocol's streams: answers from a string, tags and log
// lines into strings.
#pragma once
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "feproto.h"

// While alive, this object makes it the front-end stream set for the whole process: reads come
// from the given answers and written output and log text go to memory buffers. Copying is deleted
// because the destructor restores and closes the streams.
class FeCapture {
 public:
  explicit FeCapture(const std::string& answers = "") : answers_(answers) {
    // With no answers /dev/null is used, so every read hits end of input at once. fmemopen reads
    // from answers_, which is declared first and so is built before in_ and outlives it.
    in_ = answers_.empty() ? fopen("/dev/null", "r")
                           : fmemopen(const_cast<char*>(answers_.data()), answers_.size(), "r");
    out_ = open_memstream(&out_buf_, &out_len_);
    err_ = open_memstream(&err_buf_, &err_len_);
    fe_set_streams(in_, out_, err_);
  }
  ~FeCapture() {
    // The standard streams are put back before the captured ones are closed, so later front-end
    // calls never use a closed FILE.
    fe_set_streams(stdin, stdout, stderr);
    fclose(in_);
    fclose(out_);
    fclose(err_);
    free(out_buf_);
    free(err_buf_);
  }
  FeCapture(const FeCapture&) = delete;
  FeCapture& operator=(const FeCapture&) = delete;

  std::string out() {
    // open_memstream updates its buffer pointer and length only on fflush or fclose, so the flush
    // must come before the string is built.
    fflush(out_);
    return std::string(out_buf_, out_len_);
  }
  std::string log() {
    fflush(err_);
    return std::string(err_buf_, err_len_);
  }

 private:
  std::string answers_;
  FILE* in_;
  FILE* out_;
  FILE* err_;
  char* out_buf_ = nullptr;
  size_t out_len_ = 0;
  char* err_buf_ = nullptr;
  size_t err_len_ = 0;
};
