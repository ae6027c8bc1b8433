#include "json.h"

#include <cstring>
#include <string_view>

namespace brenmoor {
namespace {

// An element as the header needs it: an integer (its value), or anything
// else.
struct Element {
  enum Kind { kNone, kInteger, kOther } kind = kNone;
  long long value = 0;
};

// Deeper texts are left to cJSON, which has its own limit.
constexpr int kMaxDepth = 64;

bool SameAsOpTs(std::string_view name) {
  if (name.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "opts"[i]) return false;
  }
  return true;
}

class Scanner {
 public:
  // out: room for the whole text (the reprint only leaves out spaces).
  Scanner(const char* text, char* out) : p_(text), w_(out) {}

  char* end() const { return w_; }

  // The top-level object, with the header's parts.
  bool Message(PlainMessage& msg) {
    SkipSpace();
    if (*p_ != '{') return false;
    ++p_;
    Put('{');
    SkipSpace();
    std::string_view first_name, second_name;
    Element first_child, opts_child;
    int members = 0;
    bool opts_found = false;
    if (*p_ != '}') {
      for (;;) {
        SkipSpace();
        std::string_view key;
        Element child;
        if (!Member(&key, &child)) return false;
        if (members == 0) {
          first_name = key;
          first_child = child;
        } else if (members == 1) {
          second_name = key;
        }
        if (!opts_found && SameAsOpTs(key)) {
          opts_found = true;
          opts_child = child;
        }
        ++members;
        SkipSpace();
        if (*p_ == ',') {
          Put(',');
          ++p_;
          continue;
        }
        if (*p_ != '}') return false;
        break;
      }
    }
    // The message ends here: cJSON, too, ignores what follows.
    ++p_;
    Put('}');
    if (members == 0) return false;  // no name: left to the not-found path
    const Element* ts = nullptr;
    if (first_name != "opTS") {
      msg.name = first_name;
      // Elsewhere than in the object itself, the search order is cJSON's.
      if (!opts_found) return false;
      ts = &opts_child;
    } else {
      if (members > 1) msg.name = second_name;
      ts = &first_child;
    }
    msg.ts = ts->kind == Element::kInteger && ts->value > 0 ? static_cast<uint64_t>(ts->value) : 0;
    return true;
  }

 private:
  void Put(char c) { *w_++ = c; }
  void Put(const char* from, size_t n) {
    std::memcpy(w_, from, n);
    w_ += n;
  }

  void SkipSpace() {
    while (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r') ++p_;
  }

  // "name": value, with the value's first element.
  bool Member(std::string_view* key, Element* first) {
    if (!String(key)) return false;
    SkipSpace();
    if (*p_ != ':') return false;
    ++p_;
    Put(':');
    SkipSpace();
    return Value(nullptr, first);
  }

  bool String(std::string_view* view) {
    if (*p_ != '"') return false;
    const char* start = ++p_;
    for (; *p_ != '"'; ++p_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c == '\\') return false;  // '\0' included
    }
    const std::string_view text(start, static_cast<size_t>(p_ - start));
    ++p_;
    Put(start - 1, text.size() + 2);  // with its quotes
    if (view != nullptr) *view = text;
    return true;
  }

  // A value ends where a separator, a closing bracket or a space follows.
  bool Ends() const {
    return *p_ == ',' || *p_ == '}' || *p_ == ']' || *p_ == ' ' || *p_ == '\t' || *p_ == '\n' ||
           *p_ == '\r';
  }

  // -?(0|[1-9][0-9]{0,14}), not -0: printed back as it was read.
  bool Integer(Element* self) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    long long value = 0;
    size_t n = 0;
    for (; *p_ >= '0' && *p_ <= '9'; ++p_) {
      if (++n <= 15) value = value * 10 + (*p_ - '0');  // longer ones are refused
    }
    if (n == 0 || n > 15 || (n > 1 && *digits == '0') || (negative && value == 0)) return false;
    if (!Ends()) return false;  // a fraction, an exponent, or no JSON
    Put(start, static_cast<size_t>(p_ - start));
    if (self != nullptr) {
      self->kind = Element::kInteger;
      self->value = negative ? -value : value;
    }
    return true;
  }

  bool Literal(const char* word) {
    const size_t n = std::strlen(word);
    if (std::strncmp(p_, word, n) != 0) return false;
    p_ += n;
    if (!Ends()) return false;
    Put(word, n);
    return true;
  }

  // self: what the value is as an element; first: its own first element.
  bool Value(Element* self, Element* first) {
    if (self != nullptr) self->kind = Element::kOther;
    switch (*p_) {
      case '{':
      case '[':
        return Container(first);
      case '"':
        return String(nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return Integer(self);
        return false;
    }
  }

  bool Container(Element* first) {
    const bool object = *p_ == '{';
    const char close = object ? '}' : ']';
    if (++depth_ > kMaxDepth) return false;
    Put(*p_++);
    SkipSpace();
    if (*p_ != close) {
      for (bool at_first = true;; at_first = false) {
        SkipSpace();
        Element* self = at_first ? first : nullptr;
        if (object) {
          if (!String(nullptr)) return false;
          SkipSpace();
          if (*p_ != ':') return false;
          ++p_;
          Put(':');
          SkipSpace();
        }
        if (!Value(self, nullptr)) return false;
        SkipSpace();
        if (*p_ == ',') {
          Put(',');
          ++p_;
          continue;
        }
        if (*p_ != close) return false;
        break;
      }
    }
    ++p_;
    Put(close);
    --depth_;
    return true;
  }

  const char* p_;
  char* w_;
  int depth_ = 0;
};

}  // namespace

bool ReadPlainMessage(const char* text, PlainMessage& out) {
  out.compact.clear();
  out.name.clear();
  out.ts = 0;
  if (text == nullptr) return false;
  out.compact.resize(std::strlen(text));
  Scanner scanner(text, out.compact.data());
  const bool plain = scanner.Message(out);
  out.compact.resize(plain ? static_cast<size_t>(scanner.end() - out.compact.data()) : 0);
  return plain;
}

}  // namespace brenmoor
