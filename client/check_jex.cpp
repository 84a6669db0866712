// check_jex: a monitoring plugin that asks a jex agent one test and reports
// it the way monitoring engines expect: one status line
//   JEX <WHAT> <STATE> - <text> | <performance data>
// and the exit code 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.
//
//   check_jex [-H host] [-p port] [-t seconds[:STATE]] [-u] [-W file]
//             [-w range] [-c range] [-m metric] [--found STATE] [--not-found STATE]
//             [-s state-dir] [--max-matches n] [-v] command [parameter ...]
//
// The password comes from the first line of a file (-W) or from the
// JEX_PASSWORD environment variable, never from the command line, and is
// never printed. The whole run, name lookup and every exchange included, is
// bounded by the time-out; a host that does not answer in time, or refuses
// the connection, is UNKNOWN (CRITICAL with -u or -t seconds:CRITICAL).
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/agent_client.h"
#include "client/credentials.h"
#include "client/fleet.h"
#include "client/plugin_reply.h"
#include "client/plugin_textlog.h"
#include "client/state_file.h"
#include "client/thresholds.h"

#ifndef JEX_VERSION
#define JEX_VERSION "unknown"
#endif

namespace {

// The port used when -p is not given; -p accepts 1 to 65535.
constexpr int kDefaultPort = 1055;
constexpr int kDefaultTimeoutSeconds = 10;
constexpr int kDefaultMaxMatches = 100;

const char kUsage[] =
    "Usage: check_jex [-H host] [-p port] [-t seconds[:STATE]] [-u] [-W file]\n"
    "                 [-w range] [-c range] [-m metric] [--found STATE] [--not-found STATE]\n"
    "                 [-s state-dir] [--max-matches n] [-v] command [parameter ...]\n";

const char kHelp[] =
    "Asks a jex agent one test and reports it as a monitoring plugin.\n"
    "\n"
    "  -H, --hostname host     the agent (default 127.0.0.1)\n"
    "  -p, --port port         its port (default 1055)\n"
    "  -t, --timeout s[:STATE] time-out of the whole check in seconds (default 10);\n"
    "                          no reply in time is UNKNOWN, or STATE\n"
    "  -u, --unreachable-critical\n"
    "                          no reply (time-out, refused) is CRITICAL, not UNKNOWN\n"
    "  -W, --password-file f   the password is the first line of f\n"
    "                          (default: the JEX_PASSWORD environment variable)\n"
    "  -w, --warning range     WARNING when the value is outside the range\n"
    "  -c, --critical range    CRITICAL when the value is outside the range\n"
    "                          ranges: 10 (0..10), 10: (>= 10), ~:10 (<= 10),\n"
    "                          10:20, @10:20 (alert inside 10..20)\n"
    "  -m, --metric label      the value the thresholds apply to (see below)\n"
    "      --found STATE       state when TEST-FileCompare finds / compares equal (OK)\n"
    "      --not-found STATE   state when it does not (CRITICAL)\n"
    "  -s, --state-dir dir     where text log checks keep their state\n"
    "      --max-matches n     most matching log lines read in one run (default 100)\n"
    "  -v, --verbose           add the agent's reply lines to the output\n"
    "  -V, --version           print the version\n"
    "  -h, --help              print this help\n"
    "\n"
    "Values (label, unit; the first is judged unless -m names another):\n"
    "  TEST-FileExists   age s, size B          TEST-CountFiles  files\n"
    "  TEST-FolderSize   size B                 TEST-UNC         used %, avail B, free B, total B\n"
    "  TEST-TextLog(2)   matches                TEST-Process     procs\n"
    "  TEST-CPU          cpu %                  TEST-TCP/UDP     time s\n"
    "  TEST-ExternalPrg  exit                   TEST-ShellScript result (its number)\n"
    "  TEST-FileCRC      crc (no performance data)\n"
    "Text log checks take their parameters without position, size and time:\n"
    "  TEST-TextLog file search expression-flag scan-all case-sensitive whole-word\n"
    "  TEST-TextLog2 file scan-all text1 expr1 case1 word1 use-filter-2 [text2 ...]\n"
    "\n"
    "Example:\n"
    "  check_jex -H web1 -W /etc/jex/monitor.pw -w 1000 -c 5000 \\\n"
    "      TEST-CountFiles /var/spool/mqueue '*' 0 0 ''\n";

// Printed by the time-out alarm, so made before the alarm is set.
char alarmMessage[256];
// The exit code OnAlarm ends with. ArmAlarm sets it to the no-reply state, so -u or -t
// seconds:STATE change it as well. The starting 3 is UNKNOWN.
int alarmExitCode = 3;

// Only write() and _exit() are called here, because both may be called from a signal handler. The
// text is formatted beforehand in ArmAlarm. _exit skips stdio flushing and exit handlers, so
// nothing half-written in the stdout buffer is printed after the message.
void OnAlarm(int) {
  const ssize_t ignored = write(STDOUT_FILENO, alarmMessage, std::strlen(alarmMessage));
  (void)ignored;
  _exit(alarmExitCode);
}

// The process exit code is the numeric value of the state, so TPluginState must keep 0 OK, 1
// WARNING, 2 CRITICAL and 3 UNKNOWN.
[[noreturn]] void Finish(const TPluginResult& result) {
  const std::string out = FormatPluginOutput(result);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::exit(static_cast<int>(result.State));
}

// A bad command line is reported on standard output, like any other plugin result, and ends the
// run as UNKNOWN before anything is sent.
[[noreturn]] void UsageError(const std::string& problem) {
  std::printf("check_jex: %s\n%s", problem.c_str(), kUsage);
  std::fflush(stdout);
  std::exit(static_cast<int>(TPluginState::kUnknown));
}

struct Options {
  std::string host = "127.0.0.1";
  int port = kDefaultPort;
  int timeoutSeconds = kDefaultTimeoutSeconds;
  String password;
  TJudging judging;
  std::string stateDirectory;
  int maxMatches = kDefaultMaxMatches;
  int verbose = 0;
  std::string command;
  std::vector<std::string> params;
};

// Rejects empty text, trailing characters and values outside least..most. For example, "10s" stops
// strtol at 's' and is refused. A number too large for long comes back clamped and fails the range
// test.
int WholeNumberOption(const char* text, const char* what, int least, int most) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < least || value > most) {
    UsageError(std::string("invalid ") + what + " '" + text + "'");
  }
  return static_cast<int>(value);
}

TPluginState StateOption(const char* text, const char* option) {
  TPluginState state;
  if (!ParseStateName(text, state)) {
    UsageError(std::string(option) + " takes OK, WARNING, CRITICAL or UNKNOWN");
  }
  return state;
}

TRange RangeOption(const char* text) {
  TRange range;
  std::string error;
  if (!ParseRange(text, range, error)) UsageError(error);
  return range;
}

// "seconds" or "seconds:STATE".
void TimeoutOption(const char* text, Options& options) {
  std::string value = text;
  const size_t colon = value.find(':');
  if (colon != std::string::npos) {
    options.judging.NoReplyState = StateOption(value.c_str() + colon + 1, "-t");
    value.erase(colon);
  }
  options.timeoutSeconds = WholeNumberOption(value.c_str(), "time-out", 1, 86400);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  // Long-only options get values above any option character, so they cannot clash with the short
  // letters in the switch.
  enum { kFound = 1000, kNotFound, kMaxMatches };
  static const option kLongOptions[] = {{"hostname", required_argument, nullptr, 'H'},
                                        {"port", required_argument, nullptr, 'p'},
                                        {"timeout", required_argument, nullptr, 't'},
                                        {"unreachable-critical", no_argument, nullptr, 'u'},
                                        {"password-file", required_argument, nullptr, 'W'},
                                        {"warning", required_argument, nullptr, 'w'},
                                        {"critical", required_argument, nullptr, 'c'},
                                        {"metric", required_argument, nullptr, 'm'},
                                        {"found", required_argument, nullptr, kFound},
                                        {"not-found", required_argument, nullptr, kNotFound},
                                        {"state-dir", required_argument, nullptr, 's'},
                                        {"max-matches", required_argument, nullptr, kMaxMatches},
                                        {"verbose", no_argument, nullptr, 'v'},
                                        {"version", no_argument, nullptr, 'V'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}};
  bool passwordFromFile = false;
  int option;
  opterr = 0;  // the problem is reported on standard output, as plugins do
  // The leading '+' stops option parsing at the first word that is not an option. The command and
  // its parameters are passed on untouched even when a parameter begins with '-'.
  while ((option = getopt_long(argc, argv, "+H:p:t:uW:w:c:m:s:vVh", kLongOptions, nullptr)) != -1) {
    switch (option) {
      case 'H':
        options.host = optarg;
        break;
      case 'p':
        options.port = WholeNumberOption(optarg, "port", 1, 65535);
        break;
      case 't':
        TimeoutOption(optarg, options);
        break;
      case 'u':
        options.judging.NoReplyState = TPluginState::kCritical;
        break;
      case 'W':
        // The file is read when the option is seen; a later -W replaces the password. The flag
        // keeps JEX_PASSWORD from overriding it.
        if (!ReadPasswordFile(optarg, options.password)) {
          UsageError(std::string("cannot read the password file ") + optarg);
        }
        passwordFromFile = true;
        break;
      case 'w':
        options.judging.Thresholds.Warning = RangeOption(optarg);
        break;
      case 'c':
        options.judging.Thresholds.Critical = RangeOption(optarg);
        break;
      case 'm':
        options.judging.Metric = optarg;
        break;
      case kFound:
        options.judging.FoundState = StateOption(optarg, "--found");
        break;
      case kNotFound:
        options.judging.NotFoundState = StateOption(optarg, "--not-found");
        break;
      case 's':
        options.stateDirectory = optarg;
        break;
      case kMaxMatches:
        options.maxMatches = WholeNumberOption(optarg, "--max-matches", 1, 1000000);
        break;
      case 'v':
        ++options.verbose;
        break;
      case 'V':
        std::printf("check_jex %s\n", JEX_VERSION);
        std::exit(static_cast<int>(TPluginState::kOk));
      case 'h':
        std::printf("%s\n%s", kUsage, kHelp);
        std::exit(static_cast<int>(TPluginState::kOk));
      // An unknown short option, or one missing its value, leaves its letter in optopt. An unknown
      // long option leaves optopt 0, so the word getopt stopped at is quoted instead.
      default:
        UsageError(optopt ? std::string("unknown option or missing value: -") +
                                static_cast<char>(optopt)
                          : std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (optind >= argc) UsageError("no command given");
  options.command = argv[optind];
  options.params.assign(argv + optind + 1, argv + argc);
  // If the variable is unset too, the password stays empty.
  if (!passwordFromFile) PasswordFromEnvironment(options.password);
  // The host must also be free of ':', so a port can only come from -p and never ride along in -H.
  TFleetEntry entry;
  if (!ParseHostEntry(options.host, options.port, entry) ||
      options.host.find(':') != std::string::npos) {
    UsageError("invalid host '" + options.host + "'");
  }
  std::string problem;
  // The thresholds, metric and found states are checked against the command now, so a mistake is a
  // usage error rather than a wrong verdict.
  if (!CheckJudging(options.command, options.judging, problem)) UsageError(problem);
  if (IsTextLogCommand(options.command) &&
      !CheckTextLogParams(options.command, options.params, problem)) {
    UsageError(problem);
  }
  return options;
}

// The time-out, as a last resort: a name lookup that hangs past the
// deadline still ends the run in time. Saving state blocks the alarm.
void ArmAlarm(const Options& options) {
  // The text is formatted here because the handler must not call snprintf. For example, "-t 10 -u
  // TEST-CPU" prints the check name, CRITICAL and "10 s".
  std::snprintf(alarmMessage, sizeof alarmMessage, "JEX %s %s - no result within %d s\n",
                CheckName(options.command).c_str(), StateName(options.judging.NoReplyState),
                options.timeoutSeconds);
  alarmExitCode = static_cast<int>(options.judging.NoReplyState);
  struct sigaction action {};
  action.sa_handler = OnAlarm;
  sigaction(SIGALRM, &action, nullptr);
  // One second beyond the deadline the exchanges themselves use. With -t 10 each exchange gives up
  // by 10 s and reports properly; only something that hangs past that, such as a name lookup, is
  // cut off at 11 s.
  alarm(static_cast<unsigned>(options.timeoutSeconds + 1));
}

// A text log check. Its state file is read and replaced with the alarm held
// back: the alarm may end the run only while the agent is being asked.
TPluginResult CheckTextLog(const Options& options, const TAskAgent& ask) {
  TTextLogCheck check;
  check.Host = options.host;
  check.Port = options.port;
  check.Command = options.command;
  check.Params = options.params;
  // Without -s the state lives in DefaultStateDirectory().
  check.StateDirectory =
      options.stateDirectory.empty() ? DefaultStateDirectory() : options.stateDirectory;
  check.MaxRequests = options.maxMatches;
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  // SIGALRM is blocked while the state file is read and written, so the run cannot end with that
  // file half-replaced. An alarm due in that time stays pending rather than being lost.
  pthread_sigmask(SIG_BLOCK, &alarmOnly, nullptr);
  TPluginResult result = RunTextLogCheck(check, options.judging, [&](const auto& params) {
    // The alarm is let through only while the agent is being asked; a pending alarm is delivered
    // at this point.
    pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    TQueryOutcome outcome = ask(params);
    pthread_sigmask(SIG_BLOCK, &alarmOnly, nullptr);
    return outcome;
  });
  // If the alarm came due while the state was being saved, it is delivered here, after the state
  // file is complete, and the run ends with the no-result line.
  pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
  if (options.verbose > 0) result.LongOutput.push_back("state file: " + TextLogStatePath(check));
  return result;
}

// A failed exchange adds nothing. Otherwise the reply's result code comes first, then its
// printable lines indented by two spaces.
void AddReplyLines(const TQueryOutcome& outcome, TPluginResult& result) {
  if (!outcome.Replied) return;
  result.LongOutput.push_back("agent reply: " + StdText(ReplyCode(outcome.Reply)));
  for (const std::string& line : PrintableReplyLines(outcome.Reply)) {
    result.LongOutput.push_back("  " + line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  ArmAlarm(options);
  // One deadline, measured after option parsing, is shared by every exchange of the run. A text
  // log check that asks several times gets only what is left of the time-out.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  TFleetEntry agent;
  // The result is not checked: ParseOptions has already accepted this same host and port.
  ParseHostEntry(options.host, options.port, agent);
  const std::string where = options.host + ":" + std::to_string(options.port);

  // The outcome of the latest exchange, kept for the -v reply lines.
  TQueryOutcome last;
  const TAskAgent ask = [&](const std::vector<String>& params) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // Once the deadline has passed, no connection is tried and the outcome is a "Timeout" error.
    // For example, with -t 10 and 9.6 s already spent, left is 400 and becomes the exchange's own
    // time-out.
    if (left <= 0) {
      last = TQueryOutcome();
      last.Error = "Timeout";
      return last;
    }
    const String request = BuildRequestText(options.command.c_str(), params);
    // The failure kind of the fleet result is dropped; only the outcome is kept and judged.
    last = AskOneAgent(agent, options.password, request, static_cast<int>(left)).Outcome;
    return last;
  };

  TPluginResult result;
  if (IsTextLogCommand(options.command)) {
    result = CheckTextLog(options, ask);
  } else {
    std::vector<String> params;
    for (const std::string& param : options.params) params.push_back(String(param.c_str()));
    // Gets the parameters as std::string plus the "host:port" text, while the agent is asked with
    // the String copies.
    result = JudgeOutcome(options.command, options.params, ask(params), options.judging, where);
  }
  if (options.verbose > 0) AddReplyLines(last, result);
  // The alarm is cancelled before printing, so its line can never follow or mix with the real
  // result.
  alarm(0);
  Finish(result);
}
