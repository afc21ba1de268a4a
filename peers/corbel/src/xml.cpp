// A small XML reader that turns a fragment into detached element trees: elements
// become folders or character values, attributes become attribute children.
#include <cstring>

#include "model.h"

namespace corbel::detail {

namespace {

// This bounds the recursion in `element` and `freeDetached` for parsed input.
constexpr int kMaxDepth = 256;

class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  // A partially built element is pushed even when parsing fails, so that `parseFragment` can free
  // it.
  bool fragment(std::vector<BrokerElement*>* out) {
    for (;;) {
      skipMisc();
      if (broken_) return false;
      if (pos_ >= text_.size()) return true;
      BrokerElement* e = nullptr;
      const bool ok = element(0, &e);
      if (e != nullptr) out->push_back(e);
      if (!ok) return false;
    }
  }

 private:
  bool at(const char* literal) const {
    // When `pos_` equals the size, `compare` sees an empty substring, so a non-empty literal never
    // matches there.
    return pos_ <= text_.size() && text_.compare(pos_, std::strlen(literal), literal) == 0;
  }

  void skipSpace() {
    // `strchr` also matches the terminating NUL, so a zero byte has to be excluded explicitly.
    while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_]) != nullptr && text_[pos_] != 0) {
      ++pos_;
    }
  }

  // Blanks, declarations and comments between elements.
  void skipMisc() {
    for (;;) {
      skipSpace();
      if (at("<?")) {
        const size_t end = text_.find("?>", pos_);
        // An unterminated declaration or comment jumps to the end and marks the whole fragment as
        // broken.
        if (end == std::string::npos) broken_ = true;
        pos_ = end == std::string::npos ? text_.size() : end + 2;
      } else if (at("<!--")) {
        const size_t end = text_.find("-->", pos_);
        if (end == std::string::npos) broken_ = true;
        pos_ = end == std::string::npos ? text_.size() : end + 3;
      } else {
        return;
      }
      if (broken_) return;
    }
  }

  bool name(std::string* out) {
    const size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      // A name is any run of bytes up to whitespace or a markup delimiter; nothing further is
      // validated. An empty run fails.
      if (std::strchr(" \t\r\n/>=<\"'&", c) != nullptr || c == 0) break;
      ++pos_;
    }
    out->assign(text_, start, pos_ - start);
    return !out->empty();
  }

  // The caller has already range-checked `cp`, so the conversion through UTF-16 is used here only
  // as an encoder.
  static void putUtf8(uint32_t cp, std::string* out) {
    std::u16string unit;
    if (cp >= 0x10000) {
      unit.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      unit.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      unit.push_back(static_cast<char16_t>(cp));
    }
    std::string bytes;
    if (utf16ToUtf8(unit, &bytes)) *out += bytes;
  }

  // Text up to the next '<' (or the quote), entities decoded.
  bool text(char stop, std::string* out) {
    while (pos_ < text_.size() && text_[pos_] != stop && text_[pos_] != '<') {
      if (text_[pos_] != '&') {
        out->push_back(text_[pos_++]);
        continue;
      }
      const size_t end = text_.find(';', pos_);
      // An entity must close within 12 bytes of the '&', which also limits how many digits `stoul`
      // can see. `&#x10FFFF;` spans 9 bytes.
      if (end == std::string::npos || end - pos_ > 12) return false;
      const std::string entity = text_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      if (entity == "lt") *out += '<';
      else if (entity == "gt") *out += '>';
      else if (entity == "amp") *out += '&';
      else if (entity == "quot") *out += '"';
      else if (entity == "apos") *out += '\'';
      else if (entity.size() > 1 && entity[0] == '#') {
        // Only a lowercase 'x' marks hex: "#x41" gives 'A' and "#65" gives 'A', but "#X41" fails
        // the decimal check.
        const bool hex = entity[1] == 'x';
        const std::string digits = entity.substr(hex ? 2 : 1);
        if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
          return false;
        }
        const unsigned long cp = std::stoul(digits, nullptr, hex ? 16 : 10);
        // NUL, surrogates and values above U+10FFFF are rejected.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        putUtf8(static_cast<uint32_t>(cp), out);
      } else {
        return false;
      }
    }
    return true;
  }

  // This appends `child` at the tail of the parent's doubly linked child list.
  static void adopt(BrokerElement* parent, BrokerElement* child) {
    child->parent = parent;
    child->previous = parent->last;
    (parent->last != nullptr ? parent->last->next : parent->first) = child;
    parent->last = child;
  }

  // Once the element is allocated, `*out` is set even when the function returns false, so the
  // caller owns the partial tree.
  bool element(int depth, BrokerElement** out) {
    if (depth >= kMaxDepth || !at("<")) return false;
    ++pos_;
    std::string tag;
    if (!name(&tag)) return false;
    auto* e = new BrokerElement();
    *out = e;  // the caller frees it on failure
    e->name = u16(tag);
    for (;;) {
      skipSpace();
      if (at("/>")) {
        pos_ += 2;
        return true;
      }
      if (at(">")) {
        ++pos_;
        break;
      }
      std::string attribute, value;
      if (!name(&attribute)) return false;
      skipSpace();
      if (!at("=")) return false;
      ++pos_;
      skipSpace();
      if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) return false;
      const char quote = text_[pos_++];
      // `text` also stops at '<', so a raw '<' inside an attribute value leaves `pos_` off the
      // quote and fails.
      if (!text(quote, &value) || pos_ >= text_.size() || text_[pos_] != quote) return false;
      ++pos_;
      auto* a = new BrokerElement();
      a->name = u16(attribute);
      a->type = CCI_ELEMENT_ATTRIBUTE;
      a->kind = ValueKind::Character;
      a->characters = u16(value);
      adopt(e, a);
    }
    // Text from every run between children is concatenated into one value.
    std::string content;
    bool children = false;
    for (;;) {
      if (!text(0, &content)) return false;
      // Running out of input before the closing tag is a failure.
      if (pos_ >= text_.size()) return false;
      if (at("<!--")) {
        const size_t end = text_.find("-->", pos_);
        if (end == std::string::npos) return false;
        pos_ = end + 3;
      } else if (at("</")) {
        pos_ += 2;
        std::string closing;
        if (!name(&closing) || closing != tag) return false;
        skipSpace();
        if (!at(">")) return false;
        ++pos_;
        break;
      } else {
        BrokerElement* child = nullptr;
        const bool ok = element(depth + 1, &child);
        if (child != nullptr) adopt(e, child);
        if (!ok) return false;
        children = true;
      }
    }
    // Whitespace-only text is dropped when the element has children. `<a> </a>` keeps " " as its
    // value, but `<a> <b/> </a>` gets no value.
    const bool blank = content.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!(children && blank) && !content.empty()) {
      e->kind = ValueKind::Character;
      e->characters = u16(content);
    }
    return true;
  }

  // This holds a reference, so the source string must outlive the Reader.
  const std::string& text_;
  size_t pos_ = 0;
  bool broken_ = false;  // an unterminated declaration or comment
};

}  // namespace

// This frees the subtree depth-first; it does not unlink `e` from any parent.
void freeDetached(BrokerElement* e) {
  BrokerElement* c = e->first;
  while (c != nullptr) {
    BrokerElement* next = c->next;
    freeDetached(c);
    c = next;
  }
  delete e;
}

bool parseFragment(const std::string& xml, std::vector<BrokerElement*>* out) {
  // Validating the UTF-8 up front means the later `u16` conversions see only valid UTF-8 and so
  // never return their empty failure result.
  if (!utf8ToUtf16(xml, nullptr)) return false;
  Reader reader(xml);
  if (reader.fragment(out)) return true;
  // On failure every collected tree is freed, including the partial last one, and the output is
  // left empty.
  for (BrokerElement* e : *out) freeDetached(e);
  out->clear();
  return false;
}

}  // namespace corbel::detail
