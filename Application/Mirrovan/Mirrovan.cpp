// Mirrovan url [protocol]
// Mirrovan - [protocol]      (the url is the first line of standard input)
//
// Prints the connection parameters of one protocol from the credential
// document behind url as "protocol,user,password,host,port,ssl" (no newline)
// for a start script to read. Exits with 255 and prints nothing whenever the
// line could mislead the script that reads it: no url, a url too long to use
// whole, no document, a document that is no JSON object, an item the library
// refuses, a value that would move the fields or reach a terminal as a
// command, or a line not written whole. Why is said in one line on standard
// error, without the URL or any value.
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Tressa.h"

namespace {

constexpr int kFailure = -1;  // the shell sees 255
constexpr const char* kDefaultProtocol = "mqtt";
constexpr const char* kUrlFromStdin = "-";
constexpr std::size_t kUrlSize = 256;  // at most 255 characters and the NUL

// Credential text is cleared before its memory goes back to the heap, so no
// copy of a password outlives its use.
void Wipe(void* data, std::size_t size) { explicit_bzero(data, size); }

struct FreeWipedText {
  void operator()(char* text) const {
    Wipe(text, std::strlen(text));
    std::free(text);
  }
};
using Text = std::unique_ptr<char, FreeWipedText>;

// A fixed buffer on the stack that is cleared when it goes out of scope.
template <std::size_t N>
struct WipedArray {
  char bytes[N] = {0};
  WipedArray() = default;
  WipedArray(const WipedArray&) = delete;
  WipedArray& operator=(const WipedArray&) = delete;
  ~WipedArray() { Wipe(bytes, sizeof bytes); }
};

// Runs as root with secrets in memory: no core file, and no other process of
// the same user may read its memory (ptrace, /proc/PID/mem).
void KeepMemoryPrivate() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
}

// The failure status, with its reason on standard error (a fixed text or the
// credential library's, never a secret).
int Refuse(const char* why, const char* detail = nullptr) {
  if (detail != nullptr && *detail != '\0') {
    std::fprintf(stderr, "Mirrovan: %s: %s\n", why, detail);
  } else {
    std::fprintf(stderr, "Mirrovan: %s\n", why);
  }
  return kFailure;
}

// The url of the command line, whole: a longer one would be cut and name
// another resource.
bool UrlFromArgument(const char* argument, char (&url)[kUrlSize]) {
  if (std::strlen(argument) >= kUrlSize) return false;
  std::memcpy(url, argument, std::strlen(argument) + 1);
  return true;
}

// The url as the first line of standard input, so that a token in it never
// appears on a command line. Read byte by byte up to its LF (a CR LF end is
// accepted), leaving the rest of the input unread.
bool UrlFromStdin(char (&url)[kUrlSize]) {
  std::size_t n = 0;
  for (;;) {
    char c;
    const ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0 || c == '\n') break;
    // A NUL would end the url early: another resource would be fetched.
    if (c == '\0' || n + 1 >= kUrlSize) return false;
    url[n++] = c;
  }
  if (n > 0 && url[n - 1] == '\r') --n;
  url[n] = '\0';
  return n > 0;
}

// The Unicode line and paragraph separators and the format characters
// (general category Cf, Unicode 15.1: bidirectional controls, zero-width
// characters, the byte order mark, tags): they break a line or reorder and
// hide what a person reads on a terminal.
bool IsSeparatorOrFormat(unsigned code) {
  static constexpr unsigned kRanges[][2] = {
      {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
      {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},
      {0x200b, 0x200f},   {0x2028, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},
      {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
      {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
      {0xe0020, 0xe007f}};
  for (const auto& range : kRanges) {
    if (code >= range[0] && code <= range[1]) return true;
  }
  return false;
}

// True when text can stand as one field of the line: valid UTF-8 holding no
// comma, no control character (C0, DEL, C1) and no separator or format
// character. A comma or line end would move or cut the fields a script
// reads; control characters would reach a terminal as commands.
bool IsPlainField(const char* text) {
  static constexpr unsigned kLowest[] = {0, 0, 0x80, 0x800, 0x10000};  // by length
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    const unsigned lead = *p;
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7f || lead == ',') return false;
      ++p;
      continue;
    }
    std::size_t length;
    unsigned code;
    if ((lead & 0xe0) == 0xc0) {
      length = 2;
      code = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      code = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    for (std::size_t i = 1; i < length; ++i) {  // a NUL ends the loop here too
      if ((p[i] & 0xc0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3f);
    }
    if (code < kLowest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    if (code <= 0x9f || IsSeparatorOrFormat(code)) return false;  // C1 controls and others
    p += length;
  }
  return true;
}

// Writes all of data to standard output; false when any of it was not
// written (a full disk, a closed pipe, a closed descriptor).
bool WriteWhole(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(STDOUT_FILENO, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Joins the fields with commas and writes the line in one piece; the line
// buffer is cleared afterwards.
bool PrintLine(const std::vector<const char*>& fields) {
  std::size_t size = 0;
  for (const char* field : fields) size += std::strlen(field) + 1;
  std::vector<char> line;
  line.reserve(size);  // no reallocation: no uncleared copy left behind
  for (const char* field : fields) {
    if (!line.empty()) line.push_back(',');
    line.insert(line.end(), field, field + std::strlen(field));
  }
  const bool written = WriteWhole(line.data(), line.size());
  Wipe(line.data(), line.size());
  return written;
}

const char* OrDefault(const Text& text, const char* fallback) {
  return text ? text.get() : fallback;
}

// The protocol as one JSON Pointer token: "~" and "/" escaped, so that
// "a/b" names the member "a/b" and not a path.
std::string PointerToken(const char* protocol) {
  std::string token;
  for (const char* p = protocol; *p != '\0'; ++p) {
    if (*p == '~') {
      token += "~0";
    } else if (*p == '/') {
      token += "~1";
    } else {
      token += *p;
    }
  }
  return token;
}

// Whether the document is one JSON object: anything else (an HTML error
// page answered with 200, a bare number) would print "(null)" fields.
bool IsJsonObject(const char* document) {
  const char* p = document;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p != '{') return false;
  errno = 0;
  Text whole(Cred_ParseCredential(document, ""));
  // EILSEQ: parsed, but a string in it holds U+0000 (judged per item).
  return whole || errno == EILSEQ;
}

}  // namespace

int main(int argc, char* argv[]) {
  KeepMemoryPrivate();
  // A closed reader must give the failure status, not death by a signal.
  signal(SIGPIPE, SIG_IGN);

  WipedArray<kUrlSize> url;
  char protocol[32] = {0};
  char item[256] = {0};
  std::snprintf(protocol, sizeof protocol, "%s", kDefaultProtocol);

  if (argc < 2) return Refuse("no URL given");
  const bool have_url = std::strcmp(argv[1], kUrlFromStdin) == 0
                            ? UrlFromStdin(url.bytes)
                            : UrlFromArgument(argv[1], url.bytes);
  if (!have_url) return Refuse("no usable URL (empty, over 255 characters, or holding a NUL)");
  // An empty protocol would drop a field of the line and shift the others.
  if (argc > 2 && argv[2][0] == '\0') return Refuse("empty protocol");
  if (argc > 2) std::snprintf(protocol, sizeof protocol, "%s", argv[2]);

  Text data(Cred_GetCredential(url.bytes, nullptr));
  if (!data) return Refuse("no credential document", Cred_LastFailure());
  if (!IsJsonObject(data.get())) return Refuse("the credential document is not a JSON object");

  // A refused item (errno EILSEQ: a string cut at U+0000; ERANGE: a number
  // that cannot be given back as written) would print a wrong value.
  const std::string token = PointerToken(protocol);
  bool refused = false;
  auto query = [&](const char* format) {
    std::snprintf(item, sizeof item, format, token.c_str());
    errno = 0;
    Text value(Cred_ParseCredential(data.get(), item));
    if (!value && (errno == EILSEQ || errno == ERANGE)) refused = true;
    return value;
  };
  Text name = query("/credential/protocols/%s/username");
  Text pass = query("/credential/protocols/%s/password");
  Text port = query("/credential/protocols/%s/port");
  Text host = query("/serviceHost");
  Text ssl = query("/credential/protocols/%s/ssl");
  if (refused) return Refuse("a value holds U+0000 or a number beyond 2^53");

  const std::vector<const char*> fields = {protocol,
                                           OrDefault(name, "(null)"),
                                           OrDefault(pass, "(null)"),
                                           OrDefault(host, "(null)"),
                                           OrDefault(port, "(null)"),
                                           OrDefault(ssl, "false")};
  for (const char* field : fields) {
    if (!IsPlainField(field)) {
      return Refuse("a value or the protocol holds a comma, a control, separator or format "
                    "character, or bytes that are not UTF-8");
    }
  }
  if (!PrintLine(fields)) return Refuse("the line could not be written whole");
  return 0;
}
