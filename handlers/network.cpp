// TCP and UDP service tests and the network, syslog and command actions.
#include "handlers/network.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "config/settings.h"
#include "foundation/execute.h"
#include "handlers/answers.h"
#include "net/exchange.h"
#include "net/sockets.h"
#include "net/syslog.h"
#include "protocol/escaping.h"
#include "protocol/values.h"

namespace {

// The size of the stack receive buffer in both tests; CapReceiveLength keeps every requested
// receive length at or below it, so the exchange is never asked for more than the buffer holds.
constexpr int kReceiveBufferSize = 8192;
// Used when the TCP test's time-out parameter decodes to 0; any other value, negative ones
// included, is passed on unchanged.
constexpr int kDefaultTcpTimeoutMs = 120000;
constexpr const char* kSyslogTag = "TQ JEX";

void WrongParameter(JEXReply& reply) {
  Answer(reply, "501", "Wrong parameter");
}

// Validating integer decoding of parameter index; false when it is rejected.
bool IntParam(const OXRequest& params, int index, int& value) {
  // Only a return of exactly 1 from jexDecodeInt counts as accepted, so any other decoder result
  // turns into a "501" reply in the callers.
  return jexDecodeInt(params.GetParam(index, 1), &value) == 1;
}

// A data parameter: untrimmed, with its escaped line breaks restored.
String DataParam(const OXRequest& params, int index) {
  return jexDecodeStrings(params.GetParam(index, 0));
}

// Wall-clock milliseconds between two instants, truncated toward zero.
int ElapsedMs(const timeval& start, const timeval& end) {
  // Seconds and microseconds are subtracted separately and summed, so a negative microsecond part
  // borrows correctly; for example, 5.900000 s to 7.100000 s gives 2000 + (-800000 / 1000) = 1200
  // ms, computed in long long before narrowing.
  const long long ms = static_cast<long long>(end.tv_sec - start.tv_sec) * 1000 +
                       static_cast<long long>(end.tv_usec - start.tv_usec) / 1000;
  return static_cast<int>(ms);
}

int CapReceiveLength(int length) {
  // For example, 20000 becomes 8192, while 0 and negative values pass through unchanged.
  return std::min(length, kReceiveBufferSize);
}

// The reply of a service test from the result of its (last) exchange.
void AnswerExchange(JEXReply& reply, int result, int elapsedMs, const char* buffer,
                    int receiveLength, const String& error) {
  // A positive result is the number of bytes copied from the buffer; when the request asked for
  // fewer than 1 byte, the answer stays empty even on success. A zero or negative result is
  // reported after the error text as the network result code.
  if (result > 0) {
    String answer;
    if (receiveLength >= 1) answer.AddData(buffer, result);
    reply.SetResult("200");
    reply.AddIntParam(elapsedMs);
    reply.AddStringParam(answer, 1);
    return;
  }
  reply.SetResult("301");
  reply.AddStringParam(error, 0);
  reply.AddIntParam(result);
}

}  // namespace

void ProcessTest_TCP(const OXRequest& params, JEXReply& reply) {
  const String host = Terminated(params.GetParam(1, 1));
  String data = DataParam(params, 4);
  int port = 0;
  int timeout = 0;
  int receiveLength = 0;
  if (!IntParam(params, 2, port) || !IntParam(params, 3, timeout) ||
      !IntParam(params, 5, receiveLength)) {
    return WrongParameter(reply);
  }
  if (timeout == 0) timeout = kDefaultTcpTimeoutMs;
  receiveLength = CapReceiveLength(receiveLength);

  char buffer[kReceiveBufferSize];
  String error;
  timeval start{}, end{};
  gettimeofday(&start, nullptr);
  // The measured time spans the whole call, so it includes resolving the name, connecting, sending
  // and waiting for the answer.
  const int result = SendReceiveTCPPacket(host.Data(), port, timeout, data.Data(), buffer,
                                          data.Length(), receiveLength, error);
  gettimeofday(&end, nullptr);
  AnswerExchange(reply, result, ElapsedMs(start, end), buffer, receiveLength, error);
}

void ProcessTest_UDP(const OXRequest& params, JEXReply& reply) {
  const String host = Terminated(params.GetParam(1, 1));
  String data = DataParam(params, 5);
  int port = 0;
  int timeout = 0;
  int attempts = 0;
  int receiveLength = 0;
  if (!IntParam(params, 2, port) || !IntParam(params, 3, timeout) ||
      !IntParam(params, 4, attempts) || !IntParam(params, 6, receiveLength)) {
    return WrongParameter(reply);
  }
  // A negative count would start no attempt at all: refused like 0.
  if (attempts <= 0 || data.Length() == 0) return WrongParameter(reply);
  // The millisecond time-out is truncated to whole seconds with a floor of 1: 2500 gives 2, while
  // 500, 0 and negative values give 1.
  const int timeoutSeconds = std::max(1, timeout / 1000);
  receiveLength = CapReceiveLength(receiveLength);

  char buffer[kReceiveBufferSize];
  String error;
  int result = 0;
  int elapsed = 0;
  // Each attempt is timed on its own, and the loop leaves at the first positive result, so the
  // reply carries that attempt or, failing all, the last attempt's error and time.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    timeval start{}, end{};
    gettimeofday(&start, nullptr);
    result = SendReceiveUDPPacket(host.Data(), port, timeoutSeconds, data.Data(), buffer,
                                  data.Length(), receiveLength, error);
    gettimeofday(&end, nullptr);
    elapsed = ElapsedMs(start, end);
    if (result > 0) break;
  }
  AnswerExchange(reply, result, elapsed, buffer, receiveLength, error);
}

void ProcessAct_TCPSend(const OXRequest& params, JEXReply& reply) {
  const String host = Terminated(params.GetParam(1, 1));
  const String data = DataParam(params, 4);
  const String secondData = DataParam(params, 6);
  // Only the exact text "0" selects TCP, which builds the socket with 1; any other text, including
  // an empty one, builds it with 2.
  const bool tcp = params.GetParam(3, 1) == "0";
  int port = 0;
  int delay = 0;
  if (host.Length() == 0 || data.Length() == 0 || !IntParam(params, 2, port) ||
      !IntParam(params, 5, delay)) {
    return WrongParameter(reply);
  }
  TSyncSocket sock(tcp ? 1 : 2);
  // A failed connect or first send answers "301" with the socket's last error. The second send's
  // result is not checked, so once the first piece has gone out the reply is "200".
  if (sock.Connect(host.Data(), port, 0) != 1 || sock.SendString(data, 0) <= 0) {
    reply.SetResult("301");
    reply += sock.LastError();
    return;
  }
  if (secondData.Length() > 0) {
    // A delay of 0 or less sends the second piece at once; a positive delay blocks this handler
    // for that many whole seconds.
    if (delay > 0) sleep(static_cast<unsigned int>(delay));
    sock.SendString(secondData, 0);
  }
  Answer(reply, "200", "Data has been sent");
}

void ProcessAct_Syslog(const OXRequest& params, JEXReply& reply) {
  const String host = Terminated(params.GetParam(1, 1));
  const String message = Terminated(DataParam(params, 5));
  int port = 0;
  int facility = 0;
  int severity = 0;
  if (host.Length() == 0 || !IntParam(params, 2, port) || !IntParam(params, 3, facility) ||
      !IntParam(params, 4, severity) || severity < 0 || severity > 7) {
    return WrongParameter(reply);
  }
  String error;
  if (SendToSysLog(host.Data(), port, facility, severity, kSyslogTag, message.Data(), error) > 0) {
    reply.SetResult("200");
    reply += "Syslog: Data to ";
    reply += host.Data();
    reply += " has been sent";
    return;
  }
  reply.SetResult("301");
  reply += error;
}

void ProcessAct_ExternalCmd(const OXRequest& params, JEXReply& reply) {
  const String commandLine = Terminated(params.GetParam(1, 1));
  const String workDir = Terminated(params.GetParam(2, 1));
  // Parameter 3 has to decode as an integer for the request to be accepted, but its value is not
  // used afterwards.
  int unused = 0;
  int timeout = 0;
  if (!IntParam(params, 3, unused) || !IntParam(params, 4, timeout)) return WrongParameter(reply);
  if (commandLine.Length() == 0) {
    return Answer(reply, "501", "Command line to execute is not specified");
  }
  int exitCode = 0;
  String message;
  // An empty working directory is passed as nullptr rather than as an empty string.
  if (SystemEx(commandLine.Data(), workDir.Length() ? workDir.Data() : nullptr, timeout, exitCode,
               message)) {
    reply.SetResult("200");
    reply.AddIntParam(exitCode);
    return;
  }
  reply.SetResult("301");
  reply += message;
}

HandlerRows NetworkCommandRows() {
  using enum CommandKind;
  // Slow, all of them: the tests and the send action resolve the host name
  // and wait on the network (the send may also sleep its delay), the syslog
  // action resolves its host name, and the command action runs a program.
  using enum CommandGuard;
  using S = TJEXSettings;
  // The table is static, so the rows it returns stay valid after this function returns.
  static constexpr HandlerRow kRows[] = {
      {"TEST-TCP", ProcessTest_TCP, kSlow, kTest, FlagIsOn<&S::EnableTCP>},
      {"TEST-UDP", ProcessTest_UDP, kSlow, kTest, FlagIsOn<&S::EnableUDP>},
      {"ACT-ExternalCmd", ProcessAct_ExternalCmd, kSlow, kAction,
       FlagIsOn<&S::EnableExecuteAction>},
      {"ACT-TCPUDPsend", ProcessAct_TCPSend, kSlow, kAction, FlagIsOn<&S::EnableTCPUDPAction>},
      {"ACT-Syslog", ProcessAct_Syslog, kSlow, kAction, FlagIsOn<&S::EnableSyslogAction>},
  };
  return kRows;
}
