// Runs the client programs (jexget, check_jex) for end-to-end tests the way
// monitoring engines do: a chosen environment (none at all, if so asked), no
// terminal, standard input from a file or /dev/null, optionally as another
// user; standard output and standard error kept apart; a bounded wait.
// Also loopback stand-ins for fleet hosts and a JSON syntax check.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

std::string PluginBinary();

struct ClientRun {
  std::vector<std::string> Args;  // Args[0] is the program's path
  // The whole environment; nullopt: the test's own.
  std::optional<std::map<std::string, std::string>> Environment;
  std::string StdinPath = "/dev/null";
  std::optional<uid_t> User;  // run as this user (and its group); needs root
  int TimeoutMs = 20000;
};

struct ClientResult {
  int ExitCode = -1;  // -1 when it did not end in time or was killed
  std::string Out;
  std::string Err;
  long long Ms = 0;  // how long it ran
};

ClientResult RunClient(const ClientRun& run);

// A TCP listener on one loopback address that completes connections and
// never reads or answers: a silent host. Port 0 takes a free one.
class SilentListener {
 public:
  explicit SilentListener(const char* address = "127.0.0.1", int port = 0);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// True when text is one JSON value (RFC 8259 syntax) and nothing else.
bool IsJsonValue(const std::string& text);

}  // namespace e2e
