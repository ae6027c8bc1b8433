// Credential helper: fetches a credential document (file or http(s)) and
// resolves JSON Pointers in it. See Tressa.h for the contract.
#include "Tressa.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <string.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;
constexpr long kDefaultConnectTimeoutMs = 10000;
constexpr long kDefaultTimeoutMs = 30000;
constexpr long kMaxRedirects = 5;

// Everything that may hold credential text (documents, downloads, parsed
// strings, header lines) is cleared before its memory is released, so that
// no copy of a password stays behind in the heap.
void Wipe(void* data, std::size_t size) { explicit_bzero(data, size); }

// Clears each block it releases, the ones a growing vector leaves behind
// included.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    Wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
  friend bool operator!=(const WipingAllocator&, const WipingAllocator&) { return false; }
};
using SecretBytes = std::vector<char, WipingAllocator<char>>;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};
struct CurlEasyCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistFree {
  void operator()(curl_slist* l) const {
    for (curl_slist* entry = l; entry != nullptr; entry = entry->next) {
      Wipe(entry->data, std::strlen(entry->data));
    }
    curl_slist_free_all(l);
  }
};

void WipeStrings(cJSON* item) {
  for (; item != nullptr; item = item->next) {
    if (item->string != nullptr) Wipe(item->string, std::strlen(item->string));
    if (item->valuestring != nullptr) Wipe(item->valuestring, std::strlen(item->valuestring));
    WipeStrings(item->child);
  }
}
struct CJsonDelete {
  void operator()(cJSON* j) const {
    WipeStrings(j);
    cJSON_Delete(j);
  }
};

// Why the calling thread's last fetch failed, for Cred_LastFailure: fixed
// texts and numbers only, never the URL (it may hold a token) or content.
thread_local std::string g_failure;

std::nullptr_t Fail(std::string why) {
  g_failure = std::move(why);
  return nullptr;
}

using CurlPtr = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlList = std::unique_ptr<curl_slist, CurlSlistFree>;
using JsonPtr = std::unique_ptr<cJSON, CJsonDelete>;

// The caller releases with free(), so the copy must come from malloc even if
// cJSON has been given other allocation hooks elsewhere in the process.
char* CopyOut(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// A document with a NUL byte cannot be handed back as a C string without
// silently losing its tail.
char* HandOver(const SecretBytes& document) {
  if (!document.empty() && std::memchr(document.data(), '\0', document.size()) != nullptr) {
    return Fail("the document holds a NUL byte");
  }
  return CopyOut(std::string_view(document.data(), document.size()));
}

// ---- file:// -------------------------------------------------------------

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Refuses "%00": the path would silently end at the NUL.
std::optional<std::string> PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    const int hi = HexValue(in[i + 1]);
    const int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// "file:///p" and "file://localhost/p" name the local file /p; any other host
// is not ours to read.
std::optional<std::string> LocalPathOf(std::string_view url) {
  std::string_view rest = url.substr(std::strlen("file://"));
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  const bool local = host.empty() || (host.size() == std::strlen("localhost") &&
                                      StartsWithNoCase(host, "localhost"));
  if (!local) return std::nullopt;
  return PercentDecode(rest.substr(slash));
}

// Run as root, a document that another user can change would let that user
// choose the credentials root connects with. As OpenSSH does for key files,
// root takes only a file that belongs to root and that neither its group nor
// others may write.
bool TrustedForThisUser(const struct stat& st) {
  if (geteuid() != 0) return true;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Run as root, the file must also be reached through folders that only root
// can change: every folder on its resolved path belongs to root and neither
// its group nor others may write it (a root folder with the sticky bit, such
// as /tmp, counts: others cannot rename or remove root's entries in it). Files
// of procfs and sysfs are refused whoever owns them: /proc/PID/environ of
// another user's process belongs to root and holds what that user chose.
const char* UntrustedLocation(int fd, const struct stat& opened) {
  if (geteuid() != 0) return nullptr;
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return "its file system cannot be told";
  if (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC) return "a procfs or sysfs file";
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::vector<char> resolved(PATH_MAX + 1);
  const ssize_t n = readlink(link, resolved.data(), PATH_MAX);
  if (n <= 0 || resolved[0] != '/') return "its path cannot be resolved";
  std::string path(resolved.data(), static_cast<std::size_t>(n));
  struct stat named;
  if (lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    return "it was moved or replaced while it was opened";
  }
  while (path.size() > 1) {
    path.erase(std::max<std::size_t>(path.rfind('/'), 1));
    struct stat folder;
    if (lstat(path.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
      return "a folder on its path cannot be looked at";
    }
    const bool others_write = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (folder.st_uid != 0 || (others_write && (folder.st_mode & S_ISVTX) == 0)) {
      return "a folder on its path is not root's own or others may write it";
    }
  }
  return nullptr;
}

// Regular files only: a FIFO would block forever, a device could be endless
// or act on being opened. The name is opened first, without following a
// symbolic link and without blocking, and what was opened is then judged:
// a name looked at before the open could be swapped in between.
char* ReadLocalFile(std::string_view url) {
  const std::optional<std::string> path = LocalPathOf(url);
  if (!path) return Fail("not a local file URL");
  const FileDescriptor file(
      open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  const int fd = file.get();
  if (fd < 0) {
    return Fail(errno == ELOOP ? "the file is a symbolic link"
                               : std::string("the file cannot be opened: ") + strerror(errno));
  }
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return Fail("not a regular file");
  if (static_cast<std::uint64_t>(opened.st_size) > kMaxDocumentBytes) {
    return Fail("the document is over 1 MiB");
  }
  if (!TrustedForThisUser(opened)) return Fail("the file is not root's own or others may write it");
  if (const char* why = UntrustedLocation(fd, opened)) return Fail(why);

  // Read straight into the document (no other buffer to clear); one byte
  // more than the cap tells a file that grew past it.
  SecretBytes document(static_cast<std::size_t>(opened.st_size) + 1);
  std::size_t size = 0;
  for (;;) {
    if (size == document.size()) {
      if (size > kMaxDocumentBytes) return Fail("the document is over 1 MiB");
      document.resize(std::min(size * 2, kMaxDocumentBytes + 1));
    }
    const ssize_t got = read(fd, document.data() + size, document.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(std::string("the file cannot be read: ") + strerror(errno));
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  if (size > kMaxDocumentBytes) return Fail("the document is over 1 MiB");
  document.resize(size);
  return HandOver(document);
}

// ---- http(s):// -----------------------------------------------------------

long TimeoutFromEnv(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const char* end = text + std::strlen(text);
  long value = 0;
  const auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || value <= 0) return fallback;
  return value;
}

struct Download {
  SecretBytes body;
  bool too_large = false;
};

size_t CollectBody(char* data, size_t size, size_t count, void* context) {
  auto* download = static_cast<Download*>(context);
  const size_t bytes = size * count;
  if (download->body.size() + bytes > kMaxDocumentBytes) {
    download->too_large = true;
    return 0;  // makes curl abort the transfer
  }
  download->body.insert(download->body.end(), data, data + bytes);
  return bytes;
}

bool EnsureCurlReady() {
  static std::once_flag once;
  static CURLcode result = CURLE_FAILED_INIT;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result == CURLE_OK;
}

char* FetchOverHttp(const char* url, const char* auth) {
  if (auth != nullptr && std::strpbrk(auth, "\r\n") != nullptr) {
    return Fail("the Authorization value holds a line end");
  }
  if (!EnsureCurlReady()) return Fail("libcurl could not start");
  CurlPtr curl(curl_easy_init());
  if (!curl) return Fail("libcurl could not start");
  CURL* h = curl.get();

  CurlList headers;
  if (auth != nullptr) {
    constexpr std::string_view kName = "Authorization: ";
    SecretBytes line(kName.begin(), kName.end());
    line.insert(line.end(), auth, auth + std::strlen(auth) + 1);
    headers.reset(curl_slist_append(nullptr, line.data()));
    if (!headers) return Fail("out of memory");
  }

  // An https start must not be downgraded: its redirects stay on https.
  const bool secure_start = StartsWithNoCase(url, "https://");

  Download download;
  bool ok = curl_easy_setopt(h, CURLOPT_URL, url) == CURLE_OK;
#if LIBCURL_VERSION_NUM >= 0x075500
  ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                              secure_start ? "https" : "http,https") == CURLE_OK;
#else
  ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS,
                              secure_start ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS) ==
                 CURLE_OK;
#endif
  ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok = ok && curl_easy_setopt(
                 h, CURLOPT_CONNECTTIMEOUT_MS,
                 TimeoutFromEnv("TRESSA_CONNECT_TIMEOUT_MS", kDefaultConnectTimeoutMs)) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                              TimeoutFromEnv("TRESSA_TIMEOUT_MS", kDefaultTimeoutMs)) == CURLE_OK;
  // The host may be multi-threaded; timeouts must not rely on signals.
  ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                              static_cast<curl_off_t>(kMaxDocumentBytes)) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEDATA, &download) == CURLE_OK;
  if (headers) ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;

  const char* ca_file = std::getenv("TRESSA_CA_FILE");
  if (ca_file != nullptr && *ca_file != '\0') {
    ok = ok && curl_easy_setopt(h, CURLOPT_CAINFO, ca_file) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  if (!ok) return Fail("libcurl refused an option");

  // curl_easy_strerror gives a fixed text per code (connect, resolve,
  // timeout, TLS); curl's error buffer would name the host and the path.
  const CURLcode done = curl_easy_perform(h);
  if (download.too_large || done == CURLE_FILESIZE_EXCEEDED) {
    return Fail("the document is over 1 MiB");
  }
  if (done != CURLE_OK) return Fail(curl_easy_strerror(done));
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    return Fail("no HTTP status");
  }
  if (status < 200 || status > 299) return Fail("HTTP status " + std::to_string(status));
  return HandOver(download.body);
}

// ---- JSON Pointer ---------------------------------------------------------

// Undoes "~1" -> "/" and "~0" -> "~" in one pass, so "~01" stays "~1".
std::optional<std::string> UnescapeToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out += token[i];
      continue;
    }
    if (i + 1 >= token.size()) return std::nullopt;
    if (token[i + 1] == '0') {
      out += '~';
    } else if (token[i + 1] == '1') {
      out += '/';
    } else {
      return std::nullopt;
    }
    ++i;
  }
  return out;
}

// "0" or a digit string without leading zeros; "-" (past the end) and
// anything else name no element.
cJSON* ArrayElement(cJSON* array, const std::string& token) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
  std::size_t index = 0;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
  if (ec != std::errc() || ptr != token.data() + token.size()) return nullptr;
  cJSON* element = array->child;
  while (element != nullptr && index > 0) {
    element = element->next;
    --index;
  }
  return element;
}

// ---- U+0000 in strings ----------------------------------------------------

// cJSON decodes strings into C strings, so a "\u0000" escape cuts one short:
// the password "abc\u0000def" would read as "abc", and the member
// "a\u0000b" would answer to "/a". The raw text tells which strings hold
// the escape; they are matched to the tree by their order in the document,
// which cJSON keeps (each member's name comes right before its value).
class NulStrings {
 public:
  // Nothing when the document holds no such string (the common case), or
  // when its strings cannot be matched to the tree (then every string
  // counts as holding one).
  static std::optional<NulStrings> Find(const char* doc, const cJSON* root) {
    if (std::strstr(doc, "\\u0000") == nullptr) return std::nullopt;
    NulStrings found;
    found.flags_ = FlagsInText(doc);
    std::size_t next = 0;
    found.Mark(root, next);
    if (next != found.flags_.size()) found.all_ = true;
    return found;
  }

  bool InName(const cJSON* item) const { return all_ || names_.count(item) != 0; }

  // In the item's own string, or in any name or string inside it.
  bool InValue(const cJSON* item) const {
    if (all_ || values_.count(item) != 0) return true;
    for (const cJSON* child = item->child; child != nullptr; child = child->next) {
      if (InName(child) || InValue(child)) return true;
    }
    return false;
  }

 private:
  // One flag per string of a well-formed document, in order: whether it
  // holds the escape of U+0000 (no other escape decodes to it).
  static std::vector<bool> FlagsInText(const char* doc) {
    std::vector<bool> flags;
    for (const char* p = doc; *p != '\0'; ++p) {
      if (*p != '"') continue;
      bool nul = false;
      for (++p; *p != '\0' && *p != '"'; ++p) {
        if (*p != '\\') continue;
        ++p;
        if (*p == 'u' && std::strncmp(p + 1, "0000", 4) == 0) nul = true;
        if (*p == '\0') break;
      }
      flags.push_back(nul);
      if (*p == '\0') break;
    }
    return flags;
  }

  bool Next(std::size_t& next) const { return next < flags_.size() && flags_[next++]; }

  void Mark(const cJSON* item, std::size_t& next) {
    if (item->string != nullptr && Next(next)) names_.insert(item);
    if (cJSON_IsString(item) && Next(next)) values_.insert(item);
    for (const cJSON* child = item->child; child != nullptr; child = child->next) {
      Mark(child, next);
    }
  }

  std::vector<bool> flags_;
  std::set<const cJSON*> names_;
  std::set<const cJSON*> values_;
  bool all_ = false;
};

// The member a pointer token names: the first whose name equals it, as
// cJSON_GetObjectItemCaseSensitive finds. One whose name was cut at U+0000
// makes the document's answer unclear: *refused is set.
cJSON* Member(cJSON* object, const std::string& token, const NulStrings* nul, bool* refused) {
  for (cJSON* member = object->child; member != nullptr; member = member->next) {
    if (member->string == nullptr || token != member->string) continue;
    if (nul == nullptr || !nul->InName(member)) return member;
    *refused = true;
    return nullptr;
  }
  return nullptr;
}

cJSON* Resolve(cJSON* root, std::string_view pointer, const NulStrings* nul, bool* refused) {
  if (pointer.empty()) return root;
  if (pointer.front() != '/') return nullptr;
  cJSON* current = root;
  std::size_t start = 1;
  while (current != nullptr) {
    const std::size_t end = std::min(pointer.find('/', start), pointer.size());
    const std::optional<std::string> token = UnescapeToken(pointer.substr(start, end - start));
    if (!token) return nullptr;
    if (cJSON_IsObject(current)) {
      current = Member(current, *token, nul, refused);
    } else if (cJSON_IsArray(current)) {
      current = ArrayElement(current, *token);
    } else {
      return nullptr;
    }
    if (end == pointer.size()) return current;
    start = end + 1;
  }
  return nullptr;
}

// cJSON's compact print into a buffer of ours, which is cleared afterwards
// (cJSON's own print grows its buffer with realloc, which would leave
// uncleared copies behind). A compact print is at most a few times the
// document's size (an escaped control character takes six bytes, a short
// exponent can spell many digits), so a few doublings always suffice.
char* PrintCompact(const cJSON* item, std::size_t document_size) {
  const std::size_t limit = std::min<std::size_t>(8 * document_size + 64, INT_MAX);
  for (std::size_t size = document_size + 64;; size *= 2) {
    size = std::min(size, limit);
    SecretBytes buffer(size);
    // cJSON's print API is not const-correct; it does not change the item.
    if (cJSON_PrintPreallocated(const_cast<cJSON*>(item), buffer.data(), static_cast<int>(size),
                                0)) {
      return CopyOut(buffer.data());
    }
    if (size == limit) return nullptr;
  }
}

constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

// Below 2^53 a whole number's digits are exactly those written in the
// document; from 2^53 on a double stands for several written numbers
// (9007199254740993 reads as ...992), so the value cannot be given back as
// written.
bool ExactNumber(double value) {
  return std::isfinite(value) && std::fabs(value) < kExactIntegerLimit;
}

char* NumberText(const cJSON* item, std::size_t document_size) {
  const double value = item->valuedouble;
  if (!ExactNumber(value)) return nullptr;
  if (std::trunc(value) == value) return CopyOut(std::to_string(static_cast<long long>(value)));
  return PrintCompact(item, document_size);
}

char* ValueText(const cJSON* item, std::size_t document_size) {
  if (cJSON_IsString(item)) return CopyOut(item->valuestring);
  if (cJSON_IsNumber(item)) return NumberText(item, document_size);
  if (cJSON_IsTrue(item)) return CopyOut("true");
  if (cJSON_IsFalse(item)) return CopyOut("false");
  if (cJSON_IsObject(item) || cJSON_IsArray(item)) return PrintCompact(item, document_size);
  return nullptr;  // JSON null (and anything else) is absent
}

}  // namespace

extern "C" TRESSA_API char* Cred_GetCredential(const char* url, const char* auth) {
  g_failure.clear();
  if (url == nullptr) return Fail("no URL");
  const std::string_view view(url);
  if (StartsWithNoCase(view, "file://")) return ReadLocalFile(view);
  if (StartsWithNoCase(view, "http://") || StartsWithNoCase(view, "https://")) {
    return FetchOverHttp(url, auth);
  }
  return Fail("not a file, http or https URL");
}

extern "C" TRESSA_API const char* Cred_LastFailure(void) { return g_failure.c_str(); }

extern "C" TRESSA_API char* Cred_ParseCredential(const char* doc, const char* item) {
  if (doc == nullptr || item == nullptr) return nullptr;
  // Trailing text after the value means the document is not what we think.
  JsonPtr root(cJSON_ParseWithOpts(doc, nullptr, 1));
  if (!root) return nullptr;
  const std::optional<NulStrings> nul = NulStrings::Find(doc, root.get());
  bool refused = false;
  const cJSON* found = Resolve(root.get(), item, nul ? &*nul : nullptr, &refused);
  if (refused || (found != nullptr && nul && nul->InValue(found))) {
    errno = EILSEQ;
    return nullptr;
  }
  if (found != nullptr && cJSON_IsNumber(found) && !ExactNumber(found->valuedouble)) {
    errno = ERANGE;
    return nullptr;
  }
  return found != nullptr ? ValueText(found, std::strlen(doc)) : nullptr;
}
