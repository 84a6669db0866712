// Process and file helpers of the end-to-end tests (see agent_harness.h).
#include "agent_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace e2e {

// Both paths come from JEX_BINARY_DIR, which is fixed when the tests are built.
std::string AgentBinary() {
  return std::string(JEX_BINARY_DIR) + "/jex";
}
std::string ClientBinary() {
  return std::string(JEX_BINARY_DIR) + "/jexget";
}

int FreePort() {
  // Binding with port 0 lets the system choose a free loopback port; getsockname reads it back
  // before the socket is closed.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  // A missing file leaves the stream empty, so the result is an empty string; the polls on the pid
  // file rely on that.
  contents << in.rdbuf();
  return contents.str();
}

void WriteFile(const std::string& path, const std::string& contents) {
  // Truncates any existing file instead of appending to it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

namespace {

// Child side of a spawn: output to a file, then exec.
[[noreturn]] void ExecWithOutput(const std::vector<std::string>& args, const std::string& output) {
  // O_APPEND sends every write to the end of the file, so output from repeated runs into the same
  // file builds up rather than overwriting.
  const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  // Standard input reads /dev/null, so the program never waits for console input.
  const int null = open("/dev/null", O_RDONLY);
  if (null >= 0) dup2(null, STDIN_FILENO);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // execv does no PATH search, so args[0] must be a full path.
  execv(argv[0], argv.data());
  // _exit rather than exit, so the forked copy of the test process runs no destructors or exit
  // handlers when exec fails.
  _exit(127);
}

// reaped is shared with the caller, so a child is waited for only once. The result is the exit
// code, or -1 on time-out or death by a signal; the signal is reported through endSignal.
int WaitChild(pid_t pid, int timeoutMs, bool& reaped, int* endSignal = nullptr) {
  int status = 0;
  const bool ended = Eventually(
      [&] {
        if (reaped) return true;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) reaped = true;
        return reaped;
      },
      timeoutMs);
  if (!ended) return -1;
  if (endSignal && WIFSIGNALED(status)) *endSignal = WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& args, int timeoutMs) {
  char pattern[] = "/tmp/jex-e2e-out-XXXXXX";
  // mkstemp creates the file under a unique name; it is closed here and reopened by the child.
  const int fd = mkstemp(pattern);
  if (fd >= 0) close(fd);
  const std::string output = pattern;
  const pid_t pid = fork();
  if (pid == 0) ExecWithOutput(args, output);
  RunResult result;
  bool reaped = false;
  result.ExitCode = WaitChild(pid, timeoutMs, reaped);
  // On time-out the child is killed and reaped, so no zombie is left behind; ExitCode is already
  // -1.
  if (!reaped) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  result.Output = ReadFile(output);
  unlink(output.c_str());
  return result;
}

AgentProcess::AgentProcess() : port_(FreePort()), outputPath_(dir_.File("console.txt")) {
  config_ = {
      {"jexpath", AgentBinary()},  {"host", "127.0.0.1"},       {"port", std::to_string(port_)},
      {"timeout", "4000"},         {"password", "e2e-secret"},  {"comment", "end-to-end"},
      {"allowmanage", "1"},        {"manageaddr", "127.0.0.1"}, {"allowupdates", "1"},
      {"updateaddr", "127.0.0.1"}, {"tmpdir", dir_.Path()},
  };
}

AgentProcess::~AgentProcess() {
  // Only a child not yet reaped is killed, so a process that has already been waited for is not
  // signalled again.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void AgentProcess::WriteConfig() const {
  std::string text = "# written by the end-to-end tests\n";
  // Writes one key=value line per entry of config_.
  for (const auto& [key, value] : config_) text += key + "=" + value + "\n";
  WriteFile(ConfigPath(), text);
}

void AgentProcess::Launch(const std::vector<std::string>& options) {
  WriteConfig();
  std::vector<std::string> args = {AgentBinary()};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(ConfigPath());
  pid_ = fork();
  if (pid_ == 0) {
    // The limit is set in the child before exec, so only the agent is bound by it; the soft and
    // hard limits are equal.
    if (descriptorLimit_ > 0) {
      const rlimit limit{static_cast<rlim_t>(descriptorLimit_),
                         static_cast<rlim_t>(descriptorLimit_)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    ExecWithOutput(args, outputPath_);
  }
  // The new child has not been waited for yet.
  reaped_ = false;
}

bool AgentProcess::Start(const std::vector<std::string>& options, int timeoutMs) {
  Launch(options);
  // Ready means Listening... has appeared on the console; returns false on time-out.
  return WaitForOutput("Listening...", timeoutMs);
}

bool AgentProcess::WaitForOutput(const std::string& text, int timeoutMs) const {
  return Eventually([&] { return Output().find(text) != std::string::npos; }, timeoutMs);
}

int AgentProcess::WaitExit(int timeoutMs) {
  return WaitChild(pid_, timeoutMs, reaped_, &endSignal_);
}

bool AgentProcess::Running() {
  if (reaped_) return false;
  int status = 0;
  // Polls without blocking; a child found to have ended is reaped here and its signal is kept.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    if (WIFSIGNALED(status)) endSignal_ = WTERMSIG(status);
  }
  return !reaped_;
}

TAgentEndpoint AgentProcess::Endpoint() const {
  TAgentEndpoint agent;
  agent.Host = "127.0.0.1";
  agent.Port = port_;
  // The client uses the same password that was written into the agent's config.
  agent.Password = config_.at("password").c_str();
  agent.TimeoutMs = 5000;
  return agent;
}

String AgentProcess::Query(const String& command, const std::vector<String>& params,
                           const String& sourceAddress) const {
  TAgentEndpoint agent = Endpoint();
  agent.SourceAddress = sourceAddress;
  String reply;
  String error;
  // A failed exchange returns an empty String, which tests compare with "" to detect a refused
  // request.
  if (!QueryAgent(agent, BuildRequestText(command, params), reply, error)) return String();
  return reply;
}

}  // namespace e2e
