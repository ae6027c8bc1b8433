// RAII for cJSON trees and the texts cJSON prints.
#ifndef BRENMOOR_JSON_H_
#define BRENMOOR_JSON_H_

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>

namespace brenmoor {

struct JsonTreeDeleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonTree = std::unique_ptr<cJSON, JsonTreeDeleter>;

struct JsonTextDeleter {
  void operator()(char* text) const { cJSON_free(text); }
};
using JsonText = std::unique_ptr<char, JsonTextDeleter>;

// What recording takes from a message: the compact reprint that is stored,
// and the header (handler name and time).
struct PlainMessage {
  std::string compact;
  std::string name;  // the whole name; recording cuts it to its buffer
  uint64_t ts = 0;
};

// Reprints a message compactly and reads its header in one pass, without a
// tree, for the texts whose reprint by cJSON is known byte for byte: an
// object whose strings hold no escape and no control character, whose
// numbers are integers of at most 15 digits in their shortest form, and
// whose "opTS" member, when the header needs one, is a member of the
// object itself. False for any other text: the caller goes through cJSON.
// Parsing and printing every number through strtod and printf is most of
// what recording a report costs.
bool ReadPlainMessage(const char* text, PlainMessage& out);

}  // namespace brenmoor

#endif  // BRENMOOR_JSON_H_
