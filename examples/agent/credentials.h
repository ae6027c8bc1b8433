// The broker connection, as Mirrovan prints it for a credential URL.
#ifndef EXAMPLES_AGENT_CREDENTIALS_H
#define EXAMPLES_AGENT_CREDENTIALS_H

#include <chrono>
#include <optional>
#include <string>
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

// Runs program with args directly (no shell) and returns what it wrote on
// standard output, provided it exits with status 0 within timeout. A program
// that overruns is killed. The output is never put into error.
std::optional<std::string> RunAndCapture(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeout, std::string& error);

// Runs "mirrovan url mqtt" and parses its line.
std::optional<BrokerCredentials> FetchBrokerCredentials(const std::string& mirrovan,
                                                        const std::string& url, std::string& error);

}  // namespace agent

#endif  // EXAMPLES_AGENT_CREDENTIALS_H
