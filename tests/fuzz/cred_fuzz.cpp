// Cred_ParseCredential over any document: the input's first line is the
// pointer, the rest the document.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Tressa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string pointer = input.substr(0, newline).c_str();
  const std::string doc =
      newline == std::string::npos ? std::string() : input.substr(newline + 1).c_str();
  std::free(Cred_ParseCredential(doc.c_str(), pointer.c_str()));
  return 0;
}
