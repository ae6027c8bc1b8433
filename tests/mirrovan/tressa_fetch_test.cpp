// Cred_GetCredential: local files, and http(s) against servers on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tressa.h"
#include "support.h"

namespace {

using namespace mirrovan_test;
using Clock = std::chrono::steady_clock;

// Fetches credential documents through Cred_GetCredential and compares the text with what was put
// on disk. DocumentFolder writes a fixed set of files into a scratch folder; the file tests reach
// them by URL, and the http and https fixtures start a CredServer on the same folder. Fetch turns
// the returned C string into an optional, so a case table can tell an empty document from a
// refused one. The network tests use raw sockets instead, to produce peers that refuse, stay
// silent or never complete a connection. Timeouts and the trusted CA file are set through
// environment variables scoped to one test.
constexpr std::size_t kCap = 1024 * 1024;
const std::string kDocument = R"({"serviceHost":"h","credential":{"protocols":{}}})";

// Copies the result and releases it with free(), because the caller owns the returned buffer. A
// null result becomes nullopt, while a zero-length document becomes an empty string; comparing
// with an optional keeps the two apart.
std::optional<std::string> Fetch(const std::string& url, const char* auth = nullptr) {
  char* text = Cred_GetCredential(url.c_str(), auth);
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  std::free(text);
  return copy;
}

// Files every fetch test can point at.
class DocumentFolder {
 public:
  DocumentFolder() {
    WriteFile(dir_.path() / "cred.json", kDocument);
    WriteFile(dir_.path() / "with space.json", kDocument);
    WriteFile(dir_.path() / "empty.json", "");
    // The explicit length 10 is needed because the literal holds a NUL: 7 bytes of JSON, the NUL,
    // then 2 more bytes. Without it the string would stop at the NUL and the file would be an
    // ordinary valid document.
    WriteFile(dir_.path() / "nul.json", std::string("{\"a\":1}\0{}", 10));
    // These two files sit on either side of the limit: 1048576 bytes must still be delivered and
    // 1048577 must be refused.
    WriteFile(dir_.path() / "at-cap.json", std::string(kCap, ' '));
    WriteFile(dir_.path() / "over-cap.json", std::string(kCap + 1, ' '));
    fs::create_directory(dir_.path() / "folder");
  }
  fs::path operator/(const char* name) const { return dir_.path() / name; }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Owns one TCP descriptor and closes it at scope end, which also gives up the port bound to it.
// Copying is deleted because two owners would close the same descriptor twice. If socket() fails,
// fd_ stays negative, bind then fails, and BindLoopback reports -1.
class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Binds s to a free port on 127.0.0.1 and returns the port.
int BindLoopback(const Socket& s) {
  // Zero initialisation leaves sin_port at 0, which asks the kernel to choose a free port.
  // getsockname then overwrites address with the actual binding, so the port can be read from it
  // in network byte order. Every caller checks for a result above 0 before going on.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  socklen_t length = sizeof address;
  if (getsockname(s.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

// ---- file URLs --------------------------------------------------------------

TEST(FetchFile, UrlsAndTheirDocuments) {
  const DocumentFolder docs;
  const std::string dir = docs.path().string();
  const std::optional<std::string> absent;
  struct Case {
    std::string url;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {FileUrl(docs / "cred.json"), kDocument},
      {"file://localhost" + dir + "/cred.json", kDocument},
      {"FILE://LOCALHOST" + dir + "/cred.json", kDocument},
      {"file://" + dir + "/with%20space.json", kDocument},
      {"file://" + dir + "/%63red.json", kDocument},
      {"file://" + dir + "/empty.json", std::string()},
      {"file://" + dir + "/at-cap.json", std::string(kCap, ' ')},
      {"file://" + dir + "/over-cap.json", absent},
      {"file://" + dir + "/nul.json", absent},
      {"file://" + dir + "/missing.json", absent},
      {"file://" + dir + "/folder", absent},
      {"file://" + dir + "/with%2", absent},
      {"file://" + dir + "/with%zzspace.json", absent},
      {"file://" + dir + "/cred.json%00.txt", absent},
      {"file://example.com" + dir + "/cred.json", absent},
      {"file://localhost.example.com" + dir + "/cred.json", absent},
      {"file:" + dir + "/cred.json", absent},
      {"file://", absent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fetch(c.url), c.expected) << c.url;
  }
}

TEST(FetchFile, AuthValueIsIgnoredForFiles) {
  const DocumentFolder docs;
  EXPECT_EQ(Fetch(FileUrl(docs / "cred.json"), kServerToken), kDocument);
}

TEST(FetchUrl, OnlyFileHttpAndHttpsAreFetched) {
  const DocumentFolder docs;
  // The third entry is the absolute path of a file that exists, so what it lacks is a scheme, not
  // a document.
  const std::vector<std::string> urls = {"",
                                         "cred.json",
                                         docs.path().string() + "/cred.json",
                                         "ftp://127.0.0.1/cred.json",
                                         "127.0.0.1/cred.json",
                                         "httpx://127.0.0.1/cred.json",
                                         "dict://127.0.0.1/"};
  for (const std::string& url : urls) {
    EXPECT_EQ(Fetch(url), std::nullopt) << url;
  }
  // Called directly because Fetch takes a std::string and so cannot pass on a null URL.
  EXPECT_EQ(Cred_GetCredential(nullptr, nullptr), nullptr);
}

// ---- http -------------------------------------------------------------------

class FetchHttp : public testing::Test {
 protected:
  // The declaration order matters: server_ is initialised from docs_.path(), and destruction in
  // reverse order stops the server before its folder is removed.
  DocumentFolder docs_;
  CredServer server_{docs_.path()};
};

TEST_F(FetchHttp, ServedDocumentsAndFailures) {
  const std::optional<std::string> absent;
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  };
  // The size limit is tried with and without a declared length, since an undeclared size can only
  // be noticed as the bytes arrive. The redirect to a file URL points at a document that a direct
  // fetch would return, so the expected absence shows that a server cannot steer a fetch to local
  // files.
  const std::vector<Case> cases = {
      {"/cred.json", kDocument},
      {"/nolength/cred.json", kDocument},
      {"/at-cap.json", std::string(kCap, ' ')},
      {"/nolength/at-cap.json", std::string(kCap, ' ')},
      {"/over-cap.json", absent},           // refused by its Content-Length
      {"/nolength/over-cap.json", absent},  // refused while it arrives
      {"/nul.json", absent},
      {"/missing.json", absent},
      {"/status/404", absent},
      {"/status/500", absent},
      {"/status/302", absent},  // a redirect without a target is no document
      {"/redirect?to=/cred.json", kDocument},
      {"/redirect?to=" + FileUrl(docs_ / "cred.json"), absent},
      {"/loop", absent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fetch(server_.Url(c.path)), c.expected) << c.path;
  }
}

TEST_F(FetchHttp, AuthorizationValueIsSentToTheSameServerOnly) {
  const std::string same_host = server_.Url("/redirect?to=/auth/cred.json");
  // This redirect leads back to the same server and port under the name localhost instead of
  // 127.0.0.1. The path would accept the token if it were passed along, so getting no document
  // shows that the value is dropped when the host changes.
  const std::string other_host = server_.Url(
      "/redirect?to=http://localhost:" + std::to_string(server_.port()) + "/auth/cred.json");
  // The value starts with the correct token, so only the line break and the extra header line
  // after it set it apart from the accepted one.
  const std::string injected = std::string(kServerToken) + "\r\nX-Extra: 1";

  // The direct fetch and the same-host redirect must succeed first; otherwise the refusals below
  // could simply mean that the path never works.
  EXPECT_EQ(Fetch(server_.Url("/auth/cred.json"), kServerToken), kDocument);
  EXPECT_EQ(Fetch(same_host, kServerToken), kDocument);
  EXPECT_EQ(Fetch(server_.Url("/auth/cred.json")), std::nullopt);
  EXPECT_EQ(Fetch(server_.Url("/auth/cred.json"), "Bearer wrong"), std::nullopt);
  EXPECT_EQ(Fetch(other_host, kServerToken), std::nullopt);
  EXPECT_EQ(Fetch(server_.Url("/auth/cred.json"), injected.c_str()), std::nullopt);
}

TEST(FetchNetwork, RefusedConnectionFailsAtOnce) {
  // The socket has to outlive the fetch: while it holds the port, no other process can start
  // listening there and answer.
  Socket bound_only;  // holds the port, but nobody listens on it
  const int port = BindLoopback(bound_only);
  ASSERT_GT(port, 0);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(port) + "/cred.json"), std::nullopt);
  // The generous bound separates an immediate refusal from waiting for a timeout, without
  // depending on the speed of the machine.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_STREQ(Cred_LastFailure(), "Couldn't connect to server");
}

TEST(FetchNetwork, ServerThatNeverAnswersHitsTheTransferTimeout) {
  Socket silent;  // accepts connections in the kernel, never replies
  const int port = BindLoopback(silent);
  ASSERT_GT(port, 0);
  // Listening without ever calling accept lets the kernel complete the handshake. The connection
  // therefore succeeds, and only the limit on the whole transfer can end the wait.
  ASSERT_EQ(listen(silent.fd(), 8), 0);
  const ScopedEnv timeout("TRESSA_TIMEOUT_MS", "500");

  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(port) + "/cred.json"), std::nullopt);
  const auto waited = Clock::now() - start;
  // The lower bound, 50 ms under the configured 500, shows that the fetch really waited instead of
  // failing early for another reason.
  EXPECT_GE(waited, std::chrono::milliseconds(450));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_STREQ(Cred_LastFailure(), "Timeout was reached");
}

TEST(FetchNetwork, ConnectionNeverEstablishedHitsTheConnectTimeout) {
  // A listener whose accept queue is full drops new handshakes, so the
  // connection attempt hangs until the connect timeout.
  Socket full;
  const int port = BindLoopback(full);
  ASSERT_GT(port, 0);
  ASSERT_EQ(listen(full.fd(), 0), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // One connection fills a queue of length 0; more would only hang here.
  Socket filler;
  ASSERT_EQ(connect(filler.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Both limits are set far apart because they report the same failure text. Ending between 250 ms
  // and 5 s can then only come from the 300 ms connect limit, not from the 20 s total.
  const ScopedEnv connect_timeout("TRESSA_CONNECT_TIMEOUT_MS", "300");
  const ScopedEnv total_timeout("TRESSA_TIMEOUT_MS", "20000");

  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(port) + "/cred.json"), std::nullopt);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_STREQ(Cred_LastFailure(), "Timeout was reached");
}

// ---- https ------------------------------------------------------------------

// A test certificate authority, made fresh for each test, and servers with
// certificates it signed: one valid for 127.0.0.1, one that has expired, and
// one for another name. Beside them a plain http server on the same files.
class FetchHttps : public testing::Test {
 protected:
  // Builds the authority first, then a key and request for each server, then the signed
  // certificate, as each step reads files left by the one before. Skipping returns before any
  // server starts, and googletest then leaves out the test body, so server_ is not used while
  // null.
  void SetUp() override {
    openssl_ = MIRROVAN_TEST_OPENSSL;
    if (openssl_.empty()) GTEST_SKIP() << "openssl not found at configure time";
    // "-nodes" leaves the key unencrypted, so no command stops to ask for a passphrase. The
    // CA:TRUE and keyCertSign extensions are what entitle this certificate to sign the others.
    Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", "/CN=Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign", "-keyout", Key("ca"), "-out", ca_cert()});
    Request("valid", "127.0.0.1", "IP:127.0.0.1");
    // "-copy_extensions copy" carries the subjectAltName from the request into the certificate;
    // signing would otherwise drop it, and the address would no longer match. The three server
    // certificates use serials 2, 3 and 04 because an issuer's serials must differ.
    Openssl({"x509", "-req", "-in", Csr("valid"), "-CA", ca_cert(), "-CAkey", Key("ca"),
             "-set_serial", "2", "-days", "2", "-copy_extensions", "copy", "-out", Cert("valid")});
    // Signed by the same authority and within its dates, so the name is the only reason left to
    // refuse it.
    Request("other-name", "other.example", "DNS:other.example");
    Openssl({"x509", "-req", "-in", Csr("other-name"), "-CA", ca_cert(), "-CAkey", Key("ca"),
             "-set_serial", "3", "-days", "2", "-copy_extensions", "copy", "-out",
             Cert("other-name")});
    // Only "openssl ca" sets dates in the past.
    Request("expired", "127.0.0.1", "IP:127.0.0.1");
    // "openssl ca" keeps its records in files: an empty index as the database and the next serial
    // in hexadecimal. The relative names in ca.cnf resolve because Openssl runs each command
    // inside the key folder.
    WriteFile(keys_.path() / "index.txt", "");
    WriteFile(keys_.path() / "serial", "04\n");
    WriteFile(keys_.path() / "ca.cnf",
              "[ca]\ndefault_ca=test\n[test]\ndatabase=index.txt\nnew_certs_dir=.\n"
              "serial=serial\ndefault_md=sha256\npolicy=any\ncopy_extensions=copy\n"
              "[any]\ncommonName=supplied\n");
    // The one-day validity is already over, while address and issuer are right, so only the dates
    // can cause a refusal.
    Openssl({"ca", "-batch", "-config", "ca.cnf", "-cert", ca_cert(), "-keyfile", Key("ca"), "-in",
             Csr("expired"), "-out", Cert("expired"), "-startdate", "20200101000000Z", "-enddate",
             "20200102000000Z", "-notext"});
    // A failed ASSERT inside Openssl returns from that helper only, so SetUp carries on. This
    // check keeps the server from being started with certificate files that were never made.
    if (HasFatalFailure()) return;
    server_ = std::make_unique<CredServer>(docs_.path(), Cert("valid"), Key("valid"));
  }
  std::string ca_cert() const { return (keys_.path() / "ca.pem").string(); }
  // Key, Csr and Cert derive all paths from one short name, so the files for "valid" are
  // valid.key, valid.csr and valid.pem. ca_cert() follows the same pattern with ca.pem.
  std::string Key(const char* name) const {
    return (keys_.path() / (std::string(name) + ".key")).string();
  }
  std::string Csr(const char* name) const {
    return (keys_.path() / (std::string(name) + ".csr")).string();
  }
  std::string Cert(const char* name) const {
    return (keys_.path() / (std::string(name) + ".pem")).string();
  }

  // Runs in keys_ and puts the tool's error output into the failure message. It must return void,
  // since ASSERT macros leave the function with a plain return.
  void Openssl(const std::vector<std::string>& args) {
    const RunResult made = RunProgram(openssl_, args, keys_.path());
    ASSERT_TRUE(made.exited && made.status == 0) << args[0] << ": " << made.err;
  }
  void Request(const char* name, const char* common_name, const char* alt_name) {
    Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-subj", std::string("/CN=") + common_name, "-addext",
             std::string("subjectAltName=") + alt_name, "-keyout", Key(name), "-out", Csr(name)});
  }

  std::string openssl_;
  DocumentFolder docs_;
  TempDir keys_;
  // Held by pointer because CredServer starts in its constructor, before the certificates exist,
  // and cannot be copied in later. Declared last, it is stopped before the folders it reads from
  // are removed.
  std::unique_ptr<CredServer> server_;
};

TEST_F(FetchHttps, PeerAndHostAreVerified) {
  const std::string by_address = server_->Url("/cred.json");
  const std::string by_name = "https://localhost:" + std::to_string(server_->port()) + "/cred.json";

  // This fetch has to come before the CA file is set. The same URL then succeeds below, so the
  // missing trust alone explains the refusal.
  EXPECT_EQ(Fetch(by_address), std::nullopt) << "an untrusted certificate was accepted";
  const ScopedEnv trust("TRESSA_CA_FILE", ca_cert());
  EXPECT_EQ(Fetch(by_address), kDocument);
  EXPECT_EQ(Fetch(by_name), std::nullopt) << "a certificate for another host was accepted";
}

// Hostile answers on the network path: a start on https stays on https, and
// only a valid certificate for the address asked for is accepted.
TEST_F(FetchHttps, HostileSources) {
  // All the servers offer the same folder, so each could deliver the document; the cases differ
  // only in scheme, certificate and route.
  const CredServer expired(docs_.path(), Cert("expired"), Key("expired"));
  const CredServer other_name(docs_.path(), Cert("other-name"), Key("other-name"));
  const CredServer plain(docs_.path());
  const ScopedEnv trust("TRESSA_CA_FILE", ca_cert());
  const std::optional<std::string> absent;
  struct Case {
    const char* what;
    std::string url;
    std::optional<std::string> expected;
  };
  // The detour over http and back ends at a valid https server, so checking only the last hop
  // would let it through; the step down itself must be refused. Going up from http to https is
  // allowed. The redirect to the expired server shows that certificates are checked on every hop,
  // not just the first.
  const std::vector<Case> cases = {
      {"valid certificate", server_->Url("/cred.json"), kDocument},
      {"redirect https to https", server_->Url("/redirect?to=" + server_->Url("/cred.json")),
       kDocument},
      {"redirect https to http", server_->Url("/redirect?to=" + plain.Url("/cred.json")), absent},
      {"redirect https to http, then back to https",
       server_->Url("/redirect?to=" + plain.Url("/redirect?to=" + server_->Url("/cred.json"))),
       absent},
      {"redirect http to https", plain.Url("/redirect?to=" + server_->Url("/cred.json")),
       kDocument},
      {"redirect https to an expired certificate",
       server_->Url("/redirect?to=" + expired.Url("/cred.json")), absent},
      {"expired certificate", expired.Url("/cred.json"), absent},
      {"certificate for another name", other_name.Url("/cred.json"), absent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fetch(c.url), c.expected) << c.what;
  }
}

}  // namespace
