// jexget: sends one request to one or several jex agents and prints the replies.
//
//   jexget [-h host[:port][,host...]] [-p port] [-P password | -W file] [-t ms] [--json]
//          command [parameter ...]
//   jexget -f file|- [-n in-flight] [--ordered] [-p port] [-P password | -W file] [-t ms]
//          [--json] command [parameter ...]
//   jexget [-h host...] [-p port] [-P password | -W file] [-t ms] -u program-file
//
// The password may come from the JEX_PASSWORD environment variable or from the
// first line of a file (-W) instead of -P, so that it does not show in the
// process list. Parameters that hold line breaks are escaped. With one host the
// reply's lines go to standard output, the code line first. With several
// hosts (a comma list, or a fleet read from a file with -f) the hosts are
// asked at once by one event loop, at most -n at a time, and every line of a
// result is prefixed with its host; a comma list prints in the order given,
// a fleet as results arrive (in list order with --ordered), with a progress
// line on a terminal and a summary on standard error. --json prints one
// object per host and line. Exit status, the worst over the hosts: 0 for
// result code 200, 1 for any other code, 3 when no reply arrived (connection
// refused, time-out, wrong password: the agent sends nothing back); 2 for a
// usage error.
#include <getopt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/agent_client.h"
#include "client/credentials.h"
#include "client/fleet.h"
#include "client/host_list.h"
#include "client/reply_output.h"

namespace {

constexpr int kExitReplyOk = 0;
constexpr int kExitReplyOther = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoReply = 3;
// Most uploads under way at the same time; a longer list waits its turn.
constexpr int kMaxParallelUploads = 32;
constexpr int kDefaultInFlight = 256;
// Descriptors beyond one per host in flight: standard streams, the event
// notifier, the resolver's pipe, the host list.
constexpr int kSpareDescriptors = 16;
constexpr int kProgressIntervalMs = 250;

int Usage(const char* problem) {
  if (problem) std::fprintf(stderr, "jexget: %s\n", problem);
  std::fprintf(
      stderr,
      "Usage: jexget [-h host[:port][,...]] [-p port] [-P password | -W file] [-t ms] [--json]\n"
      "              command [parameter ...]\n"
      "       jexget -f file|- [-n count] [--ordered] [-p port] [-P password | -W file]\n"
      "              [-t ms] [--json] command [parameter ...]\n"
      "       jexget [-h host[:port][,...]] [-p port] [-P password | -W file] [-t ms] -u "
      "program-file\n"
      "  -h hosts     agent addresses, comma separated, each with an optional :port\n"
      "               (default 127.0.0.1); several hosts are asked at once\n"
      "  -f file      ask every host of file (one host[:port] a line, # comments;\n"
      "               - reads standard input); results are printed as they arrive\n"
      "  -n count     most hosts in flight at once (default 256)\n"
      "  --ordered    print the results of -f in the order of the list\n"
      "  -p port      agent port (default 1055)\n"
      "  -P password  shared password (default: $JEX_PASSWORD)\n"
      "  -W file      read the password from the first line of file\n"
      "  -t ms        time-out per host: connecting and the whole reply (default 10000)\n"
      "  -u file      upload file as the agent's new program (UpgradeCode)\n"
      "  --json       one JSON object per host and line\n"
      "Example: JEX_PASSWORD=secret jexget -p 1055 GetInfo\n"
      "         jexget -W /etc/jex/password -f hosts.txt --json GetInfo > answers.jsonl\n");
  return kExitUsage;
}

int ExitStatusOf(const TQueryOutcome& outcome) {
  if (!outcome.Replied) return kExitNoReply;
  return ReplyCode(outcome.Reply) == "200" ? kExitReplyOk : kExitReplyOther;
}

// One host: the reply as it came on standard output, or the reason for no
// reply on standard error.
void PrintSingle(const TQueryOutcome& outcome, bool json) {
  if (json) {
    std::fputs(JsonOutcome(outcome, nullptr).c_str(), stdout);
  } else if (outcome.Replied) {
    std::fwrite(outcome.Reply.Data(), 1, static_cast<size_t>(outcome.Reply.Length()), stdout);
  } else {
    std::fprintf(stderr, "jexget: %s\n", StdText(outcome.Error).c_str());
  }
}

std::string Plural(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Prints the results of several hosts and keeps their tally. With `ordered`
// a result that arrives before those listed above it waits until they are
// printed; nothing else is held.
class FleetPrinter : public TFleetCallbacks {
 public:
  FleetPrinter(bool json, bool ordered, bool showProgress)
      : json_(json), ordered_(ordered), showProgress_(showProgress) {}

  // Where hosts come from: a list in memory, or a reader of a file.
  void Take(std::vector<TFleetEntry> hosts) { listed_ = std::move(hosts); }
  void Take(THostListReader* reader) { reader_ = reader; }

  bool NextHost(TFleetEntry& entry) override {
    if (reader_) return reader_->Next(entry);
    if (nextListed_ >= listed_.size()) return false;
    entry = std::move(listed_[nextListed_++]);
    return true;
  }

  void Result(TFleetResult&& result) override {
    Count(result);
    std::string text = json_ ? JsonOutcome(result.Outcome, &result.Label)
                             : PrefixedOutcome(result.Outcome, result.Label);
    if (!ordered_) return Write(text);
    if (result.Sequence != nextToPrint_) {
      waiting_.emplace(result.Sequence, std::move(text));
      return;
    }
    Write(text);
    ++nextToPrint_;
    for (auto next = waiting_.begin(); next != waiting_.end() && next->first == nextToPrint_;
         next = waiting_.erase(next)) {
      Write(next->second);
      ++nextToPrint_;
    }
  }

  void Idle() override { std::fflush(stdout); }

  void Progress(const TFleetProgress& progress) override {
    if (!showProgress_) return;
    const double rate =
        progress.Seconds > 0 ? (progress.Answered + progress.Failed) / progress.Seconds : 0;
    std::fprintf(stderr, "\r%llu answered, %llu failed, %d in flight, %.0f hosts/s\033[K",
                 static_cast<unsigned long long>(progress.Answered),
                 static_cast<unsigned long long>(progress.Failed), progress.InFlight, rate);
    progressShown_ = true;
  }

  // The tally on standard error, after the progress line is cleared.
  void PrintSummary(double seconds) {
    if (progressShown_) std::fputs("\r\033[K", stderr);
    std::string codes;
    for (const auto& [code, count] : codes_) {
      codes += (codes.empty() ? "" : ", ") + code + ": " + std::to_string(count);
    }
    std::string failures;
    for (const auto& [why, count] : failures_) {
      failures += (failures.empty() ? "" : ", ") + why + " " + std::to_string(count);
    }
    std::fprintf(stderr, "jexget: %s in %.2f s: %llu answered%s, %llu no reply%s\n",
                 Plural(answered_ + failed_, "host", "hosts").c_str(), seconds,
                 static_cast<unsigned long long>(answered_),
                 codes.empty() ? "" : (" (" + codes + ")").c_str(),
                 static_cast<unsigned long long>(failed_),
                 failures.empty() ? "" : (" (" + failures + ")").c_str());
  }

  int ExitStatus() const { return status_; }

 private:
  static const char* FailureName(TNoReply why) {
    switch (why) {
      case TNoReply::kInvalidEntry:
        return "invalid entry";
      case TNoReply::kUnresolved:
        return "unresolved";
      case TNoReply::kRefused:
        return "refused";
      case TNoReply::kTimeout:
        return "timed out";
      default:
        return "other";
    }
  }

  void Count(const TFleetResult& result) {
    status_ = std::max(status_, ExitStatusOf(result.Outcome));
    if (result.Outcome.Replied) {
      ++answered_;
      ++codes_[StdText(ReplyCode(result.Outcome.Reply))];
    } else {
      ++failed_;
      ++failures_[FailureName(result.Failure)];
    }
  }

  void Write(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

  const bool json_;
  const bool ordered_;
  const bool showProgress_;
  std::vector<TFleetEntry> listed_;
  size_t nextListed_ = 0;
  THostListReader* reader_ = nullptr;
  std::uint64_t nextToPrint_ = 0;
  std::map<std::uint64_t, std::string> waiting_;
  int status_ = kExitReplyOk;
  std::uint64_t answered_ = 0;
  std::uint64_t failed_ = 0;
  std::map<std::string, std::uint64_t> codes_;
  std::map<std::string, std::uint64_t> failures_;
  bool progressShown_ = false;
};

// Makes room for one descriptor per host in flight; returns the number of
// hosts that fit, which may be fewer than asked.
int FitInFlight(int wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  const rlim_t needed = static_cast<rlim_t>(wanted) + kSpareDescriptors;
  if (limit.rlim_cur < needed) {
    limit.rlim_cur = std::min(needed, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur >= needed) return wanted;
  const long fits = static_cast<long>(limit.rlim_cur) - kSpareDescriptors;
  return static_cast<int>(std::max(fits, 1L));
}

struct Options {
  int port = 1055;
  int timeoutMs = 10000;
  String password;
  std::string hosts = "127.0.0.1";
  const char* hostFile = nullptr;
  const char* uploadPath = nullptr;
  int inFlight = kDefaultInFlight;
  bool json = false;
  bool ordered = false;
};

int RunFleetQuery(const Options& options, FleetPrinter& printer, const String& request) {
  TFleetSettings settings;
  settings.Password = options.password;
  settings.RequestText = request;
  settings.TimeoutMs = options.timeoutMs;
  settings.MaxInFlight = FitInFlight(options.inFlight);
  if (settings.MaxInFlight < options.inFlight) {
    std::fprintf(stderr, "jexget: descriptor limit allows only %d hosts in flight\n",
                 settings.MaxInFlight);
  }
  settings.ProgressIntervalMs = options.hostFile ? kProgressIntervalMs : 0;
  const auto begun = std::chrono::steady_clock::now();
  String error;
  if (!RunFleet(settings, printer, error)) {
    std::fprintf(stderr, "jexget: %s\n", StdText(error).c_str());
    return kExitNoReply;
  }
  std::fflush(stdout);
  if (options.hostFile) {
    printer.PrintSummary(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
  }
  return printer.ExitStatus();
}

// -f: the hosts of a file, or of standard input for "-".
int AskHostFile(const Options& options, const String& request) {
  std::FILE* file =
      std::strcmp(options.hostFile, "-") == 0 ? stdin : std::fopen(options.hostFile, "re");
  if (!file) return Usage("cannot read the host list");
  THostListReader reader(file, options.port);
  FleetPrinter printer(options.json, options.ordered, isatty(STDERR_FILENO) == 1);
  printer.Take(&reader);
  const int status = RunFleetQuery(options, printer, request);
  const bool readFailed = reader.ReadFailed();
  if (file != stdin) std::fclose(file);
  if (readFailed) {
    std::fprintf(stderr, "jexget: reading the host list failed\n");
    return kExitNoReply;
  }
  return status;
}

// Several hosts of -h and an upload: each upload on a thread of its own.
int UploadToAll(const std::vector<TFleetEntry>& hosts, const Options& options,
                const String& program) {
  std::vector<TQueryOutcome> outcomes(hosts.size());
  auto upload = [&](size_t index) {
    TAgentEndpoint agent;
    agent.Host = hosts[index].Host;
    agent.Port = hosts[index].Port;
    agent.Password = options.password;
    agent.TimeoutMs = options.timeoutMs;
    TQueryOutcome& outcome = outcomes[index];
    outcome.Replied = UploadProgram(agent, program, outcome.Reply, outcome.Error) != 0;
  };
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  const size_t count = std::min(hosts.size(), static_cast<size_t>(kMaxParallelUploads));
  for (size_t i = 0; i < count; ++i) {
    workers.emplace_back([&] {
      for (size_t index; (index = next++) < hosts.size();) upload(index);
    });
  }
  for (std::thread& worker : workers) worker.join();

  int status = kExitReplyOk;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (hosts.size() == 1) {
      PrintSingle(outcomes[i], options.json);
    } else if (options.json) {
      std::fputs(JsonOutcome(outcomes[i], &hosts[i].Label).c_str(), stdout);
    } else {
      std::fputs(PrefixedOutcome(outcomes[i], hosts[i].Label).c_str(), stdout);
    }
    status = std::max(status, ExitStatusOf(outcomes[i]));
  }
  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  PasswordFromEnvironment(options.password);

  enum { kJson = 1000, kOrdered };
  static const option kLongOptions[] = {{"json", no_argument, nullptr, kJson},
                                        {"ordered", no_argument, nullptr, kOrdered},
                                        {nullptr, 0, nullptr, 0}};
  int option;
  while ((option = getopt_long(argc, argv, "+h:p:P:t:u:W:f:n:", kLongOptions, nullptr)) != -1) {
    switch (option) {
      case 'h':
        options.hosts = optarg;
        break;
      case 'p':
        options.port = std::atoi(optarg);
        break;
      case 'P':
        options.password = optarg;
        break;
      case 'W':
        if (!ReadPasswordFile(optarg, options.password)) {
          return Usage("cannot read the password file");
        }
        break;
      case 't':
        options.timeoutMs = std::atoi(optarg);
        break;
      case 'u':
        options.uploadPath = optarg;
        break;
      case 'f':
        options.hostFile = optarg;
        break;
      case 'n':
        options.inFlight = std::atoi(optarg);
        break;
      case kJson:
        options.json = true;
        break;
      case kOrdered:
        options.ordered = true;
        break;
      default:
        return Usage(nullptr);
    }
  }
  if (options.port < 1 || options.port > 65535) return Usage("invalid port");
  if (options.timeoutMs < 1) return Usage("invalid time-out");
  if (options.inFlight < 1) return Usage("invalid number in flight");
  if (options.hostFile && options.uploadPath) return Usage("-f does not take -u");

  String program;
  String request;
  if (options.uploadPath) {
    if (optind != argc) return Usage("-u takes no command");
    if (!ReadWholeFile(options.uploadPath, program)) {
      return Usage("cannot read the program file");
    }
  } else {
    if (optind >= argc) return Usage("no command given");
    std::vector<String> params(argv + optind + 1, argv + argc);
    request = BuildRequestText(argv[optind], params);
  }
  if (options.hostFile) return AskHostFile(options, request);

  std::vector<TFleetEntry> hosts;
  for (size_t start = 0; start <= options.hosts.size();) {
    size_t end = options.hosts.find(',', start);
    if (end == std::string::npos) end = options.hosts.size();
    TFleetEntry entry;
    if (!ParseHostEntry(options.hosts.substr(start, end - start), options.port, entry)) {
      return Usage("invalid host");
    }
    hosts.push_back(std::move(entry));
    start = end + 1;
  }
  if (options.uploadPath) return UploadToAll(hosts, options, program);

  if (hosts.size() == 1) {
    TAgentEndpoint agent;
    agent.Host = hosts[0].Host;
    agent.Port = hosts[0].Port;
    agent.Password = options.password;
    agent.TimeoutMs = options.timeoutMs;
    TQueryOutcome outcome;
    outcome.Replied = QueryAgent(agent, request, outcome.Reply, outcome.Error) != 0;
    PrintSingle(outcome, options.json);
    std::fflush(stdout);
    return ExitStatusOf(outcome);
  }
  FleetPrinter printer(options.json, /*ordered=*/true, /*showProgress=*/false);
  printer.Take(std::move(hosts));
  return RunFleetQuery(options, printer, request);
}
