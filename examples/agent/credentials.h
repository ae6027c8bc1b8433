// The broker connection, as Mirrovan prints it for a credential URL.
#ifndef EXAMPLES_AGENT_CREDENTIALS_H
#define EXAMPLES_AGENT_CREDENTIALS_H

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

struct BrokerCredentials {
  std::string protocol;
  std::string user;      // empty: connect without a user name
  std::string password;  // secret: never log or print it
  std::string host;
  int port = 0;
  bool ssl = false;
};

// Parses "protocol,user,password,host,port,ssl". Only the password may
// contain commas: the fields around it are taken from both ends of the line.
// "(null)" (Mirrovan's word for a missing value) counts as empty.
std::optional<BrokerCredentials> ParseCredentialLine(std::string line);

// Runs program with args directly (no shell), with input (at most 4 KiB) on
// its standard input, and returns what it wrote on standard output, provided
// it exits with status 0 within timeout. A program that overruns is killed.
// Neither the input nor the output is ever put into error.
std::optional<std::string> RunAndCapture(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::string_view input,
                                         std::chrono::milliseconds timeout, std::string& error);

// The credential URL, which may carry a token: never taken on a command line
// (every user can read those). path "-" reads it from standard input; any
// other path names a regular file of the running user that no one else may
// read or write (mode 0600 or stricter), opened without following a
// symlink. The first line, without its line end; empty, over-long or holding
// a control character, it is refused, and error says why (never the URL).
std::optional<std::string> ReadCredentialUrl(const std::string& path, std::string& error);

// Runs "mirrovan - mqtt" with the URL on its standard input and parses its line.
std::optional<BrokerCredentials> FetchBrokerCredentials(const std::string& mirrovan,
                                                        const std::string& url, std::string& error);

// Waits between two tries of the credential fetch: capped exponential
// backoff with jitter, so that a fleet whose power came back does not ask
// the credential service again all at the same moments.
struct Backoff {
  std::chrono::milliseconds first{1000};  // the wait after the first failure
  std::chrono::milliseconds cap{30000};   // no wait is longer
};

// The wait after failure number `failures` (1, 2, ...): a random time from
// half to all of min(cap, first * 2^(failures - 1)).
std::chrono::milliseconds BackoffDelay(int failures, const Backoff& backoff,
                                       std::mt19937_64& random);

// Fetches the credentials, trying again after each failure (with its reason
// and the wait logged as a Warning) until one succeeds, `tries` have failed
// (0: no limit), or wait(delay) returns false (the agent is told to stop).
// fetch is FetchBrokerCredentials in the agent.
using CredentialFetch = std::function<std::optional<BrokerCredentials>(std::string& error)>;
std::optional<BrokerCredentials> FetchWithRetry(
    const CredentialFetch& fetch, int tries, const Backoff& backoff,
    const std::function<bool(std::chrono::milliseconds)>& wait, std::string& error);

}  // namespace agent

#endif  // EXAMPLES_AGENT_CREDENTIALS_H
