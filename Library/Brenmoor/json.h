// RAII for cJSON trees and the texts cJSON prints.
#ifndef BRENMOOR_JSON_H_
#define BRENMOOR_JSON_H_

#include <cjson/cJSON.h>

#include <memory>

namespace brenmoor {

struct JsonTreeDeleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonTree = std::unique_ptr<cJSON, JsonTreeDeleter>;

struct JsonTextDeleter {
  void operator()(char* text) const { cJSON_free(text); }
};
using JsonText = std::unique_ptr<char, JsonTextDeleter>;

}  // namespace brenmoor

#endif  // BRENMOOR_JSON_H_
