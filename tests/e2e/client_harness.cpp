// Client program runs and loopback stand-ins (see client_harness.h).
#include "tests/e2e/client_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/e2e/agent_harness.h"

namespace e2e {

// The plugin built next to the agent under JEX_BINARY_DIR.
std::string PluginBinary() {
  return std::string(JEX_BINARY_DIR) + "/check_jex";
}

namespace {

// mkstemp fills the X's in place through data() and creates the file. The child later opens it
// without O_CREAT, so it must already exist.
std::string TempOutput(const char* role) {
  std::string pattern = "/tmp/jex-e2e-" + std::string(role) + "-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd >= 0) {
    // 0666 lets a child running under another user id open the file.
    fchmod(fd, 0666);  // writable by a child that runs as another user
    close(fd);
  }
  return pattern;
}

// Runs only in the forked child and never returns. It exits 126 when a redirect file cannot be
// opened, 125 when dropping the user fails, and 127 when exec fails.
[[noreturn]] void ExecClient(const ClientRun& run, const std::string& out, const std::string& err) {
  const int input = open(run.StdinPath.c_str(), O_RDONLY);
  const int output = open(out.c_str(), O_WRONLY | O_TRUNC);
  const int errors = open(err.c_str(), O_WRONLY | O_TRUNC);
  if (input < 0 || output < 0 || errors < 0) _exit(126);
  dup2(input, STDIN_FILENO);
  dup2(output, STDOUT_FILENO);
  dup2(errors, STDERR_FILENO);
  // A new session has no controlling terminal, as under a monitoring engine.
  setsid();  // no controlling terminal
  if (run.User) {
    // Order matters: groups and the group id can only be changed while still privileged, so setuid
    // comes last.
    if (setgroups(0, nullptr) != 0 || setgid(*run.User) != 0 || setuid(*run.User) != 0) _exit(125);
  }
  std::vector<char*> argv;
  for (const std::string& arg : run.Args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // With no Environment the child inherits the test's environment. With one, it gets exactly those
  // pairs, so an empty map gives an empty environment. argv[0] must be a path, since neither call
  // searches PATH.
  if (!run.Environment) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The pairs must outlive execve, because envp points into their buffers.
  std::vector<std::string> pairs;
  for (const auto& [name, value] : *run.Environment) pairs.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& pair : pairs) envp.push_back(pair.data());
  envp.push_back(nullptr);
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

}  // namespace

// Forks the client, then polls for its end until TimeoutMs. A timed-out child is killed and
// reaped. ExitCode is set only for a normal exit, so a time-out or signal leaves ClientResult's
// default. Ms covers the whole run, and the captured files are read and then removed.
ClientResult RunClient(const ClientRun& run) {
  const std::string out = TempOutput("out");
  const std::string err = TempOutput("err");
  const auto begun = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) ExecClient(run, out, err);
  ClientResult result;
  int status = 0;
  // Eventually polls every 20 ms, so Ms can overshoot the real end by about that much.
  bool reaped = Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, run.TimeoutMs);
  if (!reaped) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  } else if (WIFEXITED(status)) {
    result.ExitCode = WEXITSTATUS(status);
  }
  result.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - begun)
                  .count();
  result.Out = ReadFile(out);
  result.Err = ReadFile(err);
  unlink(out.c_str());
  unlink(err.c_str());
  return result;
}

// With port 0 the kernel picks a free port, which getsockname reads back into port_.
SilentListener::SilentListener(const char* host, int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &address.sin_addr);
  bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Connections wait in the queue, completed by the kernel, never accepted.
  listen(fd_, 256);
  socklen_t length = sizeof address;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

// Closes only a descriptor that socket() actually returned.
SilentListener::~SilentListener() {
  if (fd_ >= 0) close(fd_);
}

namespace {

// A recursive-descent reader of JSON syntax; `at` moves past what it read.
class JsonSyntax {
 public:
  // Keeps a reference to text, so the string must outlive the reader. IsJsonValue uses it within
  // one expression.
  explicit JsonSyntax(const std::string& text) : text_(text) {}
  // Accepts exactly one value with optional whitespace around it. Trailing text such as "1 2"
  // fails because at_ stops short of the end.
  bool Whole() {
    Blanks();
    if (!Value(0)) return false;
    Blanks();
    return at_ == text_.size();
  }

 private:
  void Blanks() {
    while (at_ < text_.size() && std::string(" \t\r\n").find(text_[at_]) != std::string::npos)
      ++at_;
  }
  // Skips whitespace first, so callers need not do so before punctuation.
  bool Take(char c) {
    Blanks();
    if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
    return false;
  }
  bool Word(const char* word) {
    const std::string w = word;
    if (text_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  bool String() {
    if (!Take('"')) return false;
    while (at_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at_ >= text_.size()) return false;
      const char escaped = text_[at_++];
      if (escaped == 'u') {
        for (int i = 0; i < 4; ++i, ++at_) {
          if (at_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[at_]))) {
            return false;
          }
        }
      } else if (std::string("\"\\/bfnrt").find(escaped) == std::string::npos) {
        return false;
      }
    }
    return false;
  }
  // A leading zero before more digits ("012") fails, while "0" and "-0.5" pass. A point needs
  // digits after it. No exponent is read, so for "1e5" the number ends at "e" and Whole then
  // fails.
  bool Number() {
    const size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    const size_t digits = at_;
    while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
    if (at_ == digits || (text_[digits] == '0' && at_ - digits > 1)) return false;
    if (at_ < text_.size() && text_[at_] == '.') {
      const size_t fraction = ++at_;
      while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
      if (at_ == fraction) return false;
    }
    return at_ > start;
  }
  // The depth limit rejects values nested more than 32 containers deep instead of recursing
  // further. A trailing comma ("[1,]") fails, because the next Value reaches ']' and Number
  // rejects it.
  bool Value(int depth) {
    if (depth > 32) return false;
    Blanks();
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{':
        ++at_;
        if (Take('}')) return true;
        do {
          Blanks();
          if (!String() || !Take(':') || !Value(depth + 1)) return false;
        } while (Take(','));
        return Take('}');
      case '[':
        ++at_;
        if (Take(']')) return true;
        do {
          if (!Value(depth + 1)) return false;
        } while (Take(','));
        return Take(']');
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  const std::string& text_;
  size_t at_ = 0;
};

}  // namespace

// True only for a complete JSON value; any syntax error or leftover text gives false.
bool IsJsonValue(const std::string& text) {
  return JsonSyntax(text).Whole();
}

}  // namespace e2e
