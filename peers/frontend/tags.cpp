// Tag reader of the front end.
#include "tags.h"

#include <ctype.h>

namespace frontend {

namespace {

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A one-character look-ahead over the stream, recording everything consumed.
class Reader {
 public:
  // raw is the caller's string; each character taken with get is appended to it, and that is how
  // Tag::raw is built.
  Reader(FILE* in, std::string& raw) : in_(in), raw_(raw) {}
  // A character looked at but not taken goes back to the stream.
  ~Reader() {
    // Putting the peeked character back lets the next read_tag start from it; one ungetc is all
    // that is guaranteed, and one look-ahead needs no more.
    if (have_ && next_ != EOF) ungetc(next_, in_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  int peek() {
    if (!have_) {
      next_ = getc(in_);
      have_ = true;
    }
    return next_;
  }
  int get() {
    int c = peek();
    have_ = false;
    if (c != EOF) raw_ += static_cast<char>(c);
    return c;
  }

 private:
  FILE* in_;
  std::string& raw_;
  int next_ = EOF;
  bool have_ = false;
};

// Skips spaces and one opening quote, then ends only at "'>" followed by a line feed or the end;
// e.g. <MESSAGE 'it's > 3'> gives "it's > 3".
void read_message(Reader& r, Tag& tag) {
  while (r.peek() == ' ') r.get();
  if (r.peek() == '\'') r.get();
  std::string& t = tag.text;
  for (int c = r.get(); c != EOF; c = r.get()) {
    t += static_cast<char>(c);
    size_t n = t.size();
    // Without such an ending, the text runs to the end of the stream and is kept as read.
    if (n >= 2 && t[n - 2] == '\'' && t[n - 1] == '>' && (r.peek() == '\n' || r.peek() == EOF)) {
      t.resize(n - 2);
      if (r.peek() == '\n') r.get();
      return;
    }
  }
}

// A quoted value ends only at its quote followed by a blank, '>' or the end, so 'a'b'> gives a'b.
// An unquoted value ends at the first blank or '>'.
std::string read_value(Reader& r) {
  std::string v;
  int q = r.peek();
  if (q == '\'' || q == '"') {
    r.get();
    for (int c = r.get(); c != EOF; c = r.get()) {
      if (c == q) {
        int after = r.peek();
        if (after == EOF || after == '>' || is_blank(after)) return v;
      }
      v += static_cast<char>(c);
    }
    return v;
  }
  while (r.peek() != EOF && r.peek() != '>' && !is_blank(r.peek())) v += static_cast<char>(r.get());
  return v;
}

// Blanks, line breaks included, may separate attributes, so one tag can span several lines.
void read_attributes(Reader& r, Tag& tag) {
  for (;;) {
    while (r.peek() != EOF && is_blank(r.peek())) r.get();
    int c = r.peek();
    if (c == EOF) return;
    if (c == '>') {
      r.get();
      if (r.peek() == '\n') r.get();
      return;
    }
    std::string key;
    while (r.peek() != EOF && r.peek() != '=' && r.peek() != '>' && !is_blank(r.peek()))
      key += static_cast<char>(r.get());
    if (r.peek() == '=') {
      r.get();
      std::string lower;
      // Keys are lower-cased, so attrs is looked up with lower-case names; a repeated key keeps
      // its last value.
      for (char k : key) lower += static_cast<char>(tolower(static_cast<unsigned char>(k)));
      tag.attrs[lower] = read_value(r);
    } else if (tag.word.empty()) {
      tag.word = key;
    }
  }
}

}  // namespace

// Resets tag so nothing from the previous tag is left in it.
bool read_tag(FILE* in, Tag& tag) {
  tag = Tag();
  Reader r(in, tag.raw);
  while (r.peek() != EOF && r.peek() != '<' && is_blank(r.peek())) r.get();
  // raw is cleared after the leading blanks, so it starts at '<' or at the stray text.
  tag.raw.clear();
  if (r.peek() == EOF) return false;
  if (r.peek() != '<') {
    // Stray text up to the next tag or line end.
    while (r.peek() != EOF && r.peek() != '<' && r.peek() != '\n') r.get();
    if (r.peek() == '\n') r.get();
    return true;
  }
  r.get();
  while (r.peek() != EOF && r.peek() != '>' && !is_blank(r.peek()))
    tag.name += static_cast<char>(r.get());
  // Only these two names take free text. Every other name, unknown ones included, is read as
  // attributes; the comparison is case-sensitive.
  if (tag.name == "MESSAGE" || tag.name == "VERBOSEMESSAGE") read_message(r, tag);
  else read_attributes(r, tag);
  return true;
}

}  // namespace frontend
