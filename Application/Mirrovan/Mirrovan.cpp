// Mirrovan url [protocol]
//
// Prints the connection parameters of one protocol from the credential
// document behind url as "protocol,user,password,host,port,ssl" (no newline)
// for a start script to read. Exits with 255 and prints nothing when there is
// no url or no document, or when the library refuses an item (a text it
// cannot hand over whole).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Tressa.h"

namespace {

constexpr int kFailure = -1;  // the shell sees 255
constexpr const char* kDefaultProtocol = "mqtt";

struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

const char* OrDefault(const Text& text, const char* fallback) {
  return text ? text.get() : fallback;
}

}  // namespace

int main(int argc, char* argv[]) {
  char url[256] = {0};
  char protocol[32] = {0};
  char item[256] = {0};
  std::snprintf(protocol, sizeof protocol, "%s", kDefaultProtocol);

  if (argc < 2) return kFailure;
  std::snprintf(url, sizeof url, "%s", argv[1]);

  Text data(Cred_GetCredential(url, nullptr));
  if (!data) return kFailure;

  if (argc > 2) std::snprintf(protocol, sizeof protocol, "%s", argv[2]);

  // A refused item (errno EILSEQ) would print a wrong value: nothing is printed.
  bool refused = false;
  auto query = [&](const char* format) {
    std::snprintf(item, sizeof item, format, protocol);
    errno = 0;
    Text value(Cred_ParseCredential(data.get(), item));
    if (!value && errno == EILSEQ) refused = true;
    return value;
  };
  Text name = query("/credential/protocols/%s/username");
  Text pass = query("/credential/protocols/%s/password");
  Text port = query("/credential/protocols/%s/port");
  Text host = query("/serviceHost");
  Text ssl = query("/credential/protocols/%s/ssl");
  if (refused) return kFailure;

  std::printf("%s,%s,%s,%s,%s,%s", protocol, OrDefault(name, "(null)"), OrDefault(pass, "(null)"),
              OrDefault(host, "(null)"), OrDefault(port, "(null)"), OrDefault(ssl, "false"));
  return 0;
}
