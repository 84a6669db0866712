// The management commands: the agent's status and settings, changing and
// reloading the settings, and the requests to restart or end the agent.
#include "handlers/management.h"

#include <sys/utsname.h>

#include <span>

#include "config/settings.h"
#include "config/status.h"
#include "handlers/answers.h"
#include "protocol/escaping.h"
#include "protocol/values.h"

namespace {

// A flag's text, safe for any value a flag field might hold.
const char* BoolText(int flag) {
  // Any non-zero flag maps to index 1; for example, a stored 2 yields "1".
  return BoolConst[flag != 0 ? 1 : 0];
}

// A test or action that "GetInfo" offers, with the flag that enables it.
struct OfferedItem {
  const char* name;
  int TJEXSettings::*flag;
};

// The order of these lists is the order of the names and of the digits in
// the reply; the monitoring server pairs them by position.
constexpr OfferedItem kOfferedTests[] = {
    {"TCP", &TJEXSettings::EnableTCP},
    {"UDP", &TJEXSettings::EnableUDP},
    {"UNC", &TJEXSettings::EnableUNC},
    {"Folder Size", &TJEXSettings::EnableFolderSize},
    {"Count Files", &TJEXSettings::EnableCountFiles},
    {"File Availability", &TJEXSettings::EnableFileExists},
    {"File Integrity", &TJEXSettings::EnableFileCRC},
    {"File Compare", &TJEXSettings::EnableCompareFiles},
    {"Text Log", &TJEXSettings::EnableTextLog},
    {"Process", &TJEXSettings::EnableProcess},
    {"CPU Usage", &TJEXSettings::EnableCPUUsage},
    {"External", &TJEXSettings::EnableExternal},
    {"Shell Script", &TJEXSettings::EnableShellScript},
};

constexpr OfferedItem kOfferedActions[] = {
    {"Execute external command", &TJEXSettings::EnableExecuteAction},
    {"TCP/UDP send", &TJEXSettings::EnableTCPUDPAction},
    {"Syslog", &TJEXSettings::EnableSyslogAction},
};

// "<label>=" and every name followed by CR LF (the last one too).
String NameListLine(const char* label, std::span<const OfferedItem> items) {
  // For the actions this gives "Available actions=Execute external command\r\nTCP/UDP
  // send\r\nSyslog\r\n". These CR LF lines are the ones AddStatusLines sends with encode 1.
  String line(label);
  line += '=';
  for (const OfferedItem& item : items) {
    line += item.name;
    line += "\r\n";
  }
  return line;
}

// "<label>=" and one digit per item: '0' plus the value of its flag.
String DigitsLine(const char* label, std::span<const OfferedItem> items,
                  const TJEXSettings& settings) {
  String line(label);
  line += '=';
  // For example, with only the execute and syslog actions on, this yields "Enabled actions=101",
  // one character per item in list order.
  for (const OfferedItem& item : items) line += static_cast<char>('0' + settings.*item.flag);
  return line;
}

// The name and value travel as one "name=value" string parameter, with encode passed through to
// AddStringParam.
void AddNamedLine(JEXReply& reply, const char* name, const String& value, int encode) {
  String line(name);
  line += '=';
  line += value;
  reply.AddStringParam(line, encode);
}

void AddHostLines(JEXReply& reply) {
  utsname host;
  // When uname fails, the three host lines are simply left out and the rest of the reply still
  // stands.
  if (uname(&host) != 0) return;
  AddNamedLine(reply, "HostName", host.nodename, 0);
  String os(host.sysname);
  os += ' ';
  os += host.release;
  os += ' ';
  os += host.version;
  AddNamedLine(reply, "RunningOS", os, 0);
  AddNamedLine(reply, "OSUpdates", "not implemented", 0);
}

void AddStatusLines(const TJEXSettings& settings, JEXReply& reply) {
  // The result code is set before any line is added. GetAgentSettings relies on this, appending
  // its own lines after this whole block.
  reply.SetResult("200");
  reply.AddVarParams("%s=%s", "AgentName", AgentStatus.AgentName);
  reply.AddVarParams("%s=%s", "AgentPlatform", AgentStatus.AgentPlatform);
  reply.AddVarParams("%s=%s", "AgentVersion", AgentStatus.AgentVersion);
  reply.AddVarParams("%s=%s", "AgentDeveloper", AgentStatus.AgentDeveloper);
  reply.AddVarParams("Service=%s", BoolText(AgentStatus.Service));
  reply.AddVarParams("Active=%s", BoolText(AgentStatus.Active));
  reply.AddVarParams("ActiveConnections=%d", AgentStatus.ActiveConnections.load());
  reply.AddVarParams("OpenedConnections=%d", AgentStatus.OpenedConnections.load());
  reply.AddVarParams("FailedConnections=%d", AgentStatus.FailedConnections.load());
  reply.AddStringParam(NameListLine("Available tests", kOfferedTests), 1);
  reply.AddStringParam(DigitsLine("Enabled tests", kOfferedTests, settings), 0);
  reply.AddVarParams("%s=%d", "Port", settings.Port);
  reply.AddVarParams("%s=%d", "Timeout", settings.Timeout);
  AddNamedLine(reply, "Comment", settings.Comment, 0);
  reply.AddStringParam(NameListLine("Available actions", kOfferedActions), 1);
  reply.AddStringParam(DigitsLine("Enabled actions", kOfferedActions, settings), 0);
  AddHostLines(reply);
}

void AddSettingsLines(const TJEXSettings& settings, JEXReply& reply) {
  // Every name written here is also a name in kSettableFields, so a line taken from "GetSettings"
  // can be sent back in "SetSettings".
  AddNamedLine(reply, "LogOkConn", BoolText(settings.LogSuccess), 0);
  AddNamedLine(reply, "LogBadConn", BoolText(settings.LogFails), 0);
  AddNamedLine(reply, "OkLogFile", settings.OkLogFile, 0);
  AddNamedLine(reply, "BadLogFile", settings.BadLogFile, 0);
  AddNamedLine(reply, "Password", settings.Password, 0);
  AddNamedLine(reply, "IPFiltering", BoolText(settings.FilterActive), 0);
  // This is the only settings line sent with encode 1. On the way in, the same field is decoded
  // with jexDecodeStrings.
  AddNamedLine(reply, "IPFilterAddr", settings.FilterList, 1);
  AddNamedLine(reply, "IPFilterMarks", settings.FilterMarks, 0);
  AddNamedLine(reply, "AllowUpdates", BoolText(settings.AllowUpdates), 0);
  AddNamedLine(reply, "AllowRManage", BoolText(settings.AllowManage), 0);
  AddNamedLine(reply, "UpdateAddr", settings.UpdateAddr, 0);
  AddNamedLine(reply, "ManageAddr", settings.ManageAddr, 0);
}

// How a "SetSettings" value becomes a field value.
enum class ValueKind {
  kText,         // stored as it arrives
  kInteger,      // jexDecodeInt
  kFlag,         // jexDecodeBool: 1 only for "1"
  kEscapedList,  // jexDecodeStrings: escaped CR and LF become real ones
};

// Exactly one of the two member pointers is set, chosen by kind: text for kText and kEscapedList,
// number for kInteger and kFlag. StoreValue dereferences only the pointer its kind names.
struct SettableField {
  const char* name;
  ValueKind kind;
  String TJEXSettings::*text = nullptr;  // kText, kEscapedList
  int TJEXSettings::*number = nullptr;   // kInteger, kFlag
};

using S = TJEXSettings;
// Some names here, such as "Ping", "Drive Space", "Service" or "SNMP", can be set even though
// GetInfo does not list them among its offered tests.
constexpr SettableField kSettableFields[] = {
    {"Comment", ValueKind::kText, &S::Comment},
    {"Port", ValueKind::kInteger, nullptr, &S::Port},
    {"Timeout", ValueKind::kInteger, nullptr, &S::Timeout},
    {"Password", ValueKind::kText, &S::Password},
    {"LogOkConn", ValueKind::kFlag, nullptr, &S::LogSuccess},
    {"LogBadConn", ValueKind::kFlag, nullptr, &S::LogFails},
    {"OkLogFile", ValueKind::kText, &S::OkLogFile},
    {"BadLogFile", ValueKind::kText, &S::BadLogFile},
    {"Ping", ValueKind::kFlag, nullptr, &S::EnablePing},
    {"TCP", ValueKind::kFlag, nullptr, &S::EnableTCP},
    {"UDP", ValueKind::kFlag, nullptr, &S::EnableUDP},
    {"UNC", ValueKind::kFlag, nullptr, &S::EnableUNC},
    {"Drive Space", ValueKind::kFlag, nullptr, &S::EnableFreeSpace},
    {"Folder Size", ValueKind::kFlag, nullptr, &S::EnableFolderSize},
    {"Count Files", ValueKind::kFlag, nullptr, &S::EnableCountFiles},
    {"File Availability", ValueKind::kFlag, nullptr, &S::EnableFileExists},
    {"File Compare", ValueKind::kFlag, nullptr, &S::EnableCompareFiles},
    {"Text Log", ValueKind::kFlag, nullptr, &S::EnableTextLog},
    {"File Integrity", ValueKind::kFlag, nullptr, &S::EnableFileCRC},
    {"Process", ValueKind::kFlag, nullptr, &S::EnableProcess},
    {"Service", ValueKind::kFlag, nullptr, &S::EnableService},
    {"NT Event Log", ValueKind::kFlag, nullptr, &S::EnableNTEventLog},
    {"CPU Usage", ValueKind::kFlag, nullptr, &S::EnableCPUUsage},
    {"Perf Counter", ValueKind::kFlag, nullptr, &S::EnablePerfCounter},
    {"Script", ValueKind::kFlag, nullptr, &S::EnableScript},
    {"External", ValueKind::kFlag, nullptr, &S::EnableExternal},
    {"SNMP", ValueKind::kFlag, nullptr, &S::EnableSNMP},
    {"Execute external command", ValueKind::kFlag, nullptr, &S::EnableExecuteAction},
    {"TCP/UDP send", ValueKind::kFlag, nullptr, &S::EnableTCPUDPAction},
    {"Syslog", ValueKind::kFlag, nullptr, &S::EnableSyslogAction},
    {"IPFiltering", ValueKind::kFlag, nullptr, &S::FilterActive},
    {"IPFilterAddr", ValueKind::kEscapedList, &S::FilterList},
    {"IPFilterMarks", ValueKind::kText, &S::FilterMarks},
    {"AllowUpdates", ValueKind::kFlag, nullptr, &S::AllowUpdates},
    {"AllowRManage", ValueKind::kFlag, nullptr, &S::AllowManage},
    {"UpdateAddr", ValueKind::kText, &S::UpdateAddr},
    {"ManageAddr", ValueKind::kText, &S::ManageAddr},
};

// A linear search over the table returns the first entry whose name equals the given one, or
// nullptr so the caller skips an unknown name.
const SettableField* FindSettableField(const String& name) {
  for (const SettableField& field : kSettableFields) {
    if (name == field.name) return &field;
  }
  return nullptr;
}

void StoreValue(const SettableField& field, const String& value, TJEXSettings& settings) {
  // Each ValueKind has its case, so every table entry stores into its field.
  switch (field.kind) {
    case ValueKind::kText:
      settings.*field.text = value;
      break;
    case ValueKind::kInteger:
      settings.*field.number = jexDecodeInt(value);
      break;
    case ValueKind::kFlag:
      settings.*field.number = jexDecodeBool(value);
      break;
    case ValueKind::kEscapedList:
      settings.*field.text = jexDecodeStrings(value);
      break;
  }
}

// Applies every "name=value" parameter line to settings, in order.
void ApplySettingsParams(const OXRequest& params, TJEXSettings& settings) {
  const int count = params.GetParamsCount();
  // Parameters are numbered from 1 to the count, matching GetParam's indexing.
  for (int index = 1; index <= count; ++index) {
    const String param = params.GetParam(index, 1);
    // Pos gives the 1-based position of the first '=' and 0 when there is none. For " Port = 8080"
    // (length 12), equals is 7: the name is Copy(1, 6) " Port ", trimmed to "Port", and the value
    // is Copy(8, 5) " 8080", trimmed to "8080". Only the first '=' splits the line, so
    // "Password=a=b" stores "a=b".
    const int equals = param.Pos('=');
    if (equals == 0) continue;
    String name = param.Copy(1, equals - 1);
    name.Trim();
    const SettableField* field = FindSettableField(name);
    // A line whose name is empty, such as "=x", or unknown finds no field and changes nothing.
    if (!field) continue;
    String value = param.Copy(equals + 1, param.Length() - equals);
    value.Trim();
    StoreValue(*field, value, settings);
  }
}

}  // namespace

const char* const BoolConst[2] = {"0", "1"};

void GetAgentStatus(const OXRequest& /*params*/, JEXReply& reply) {
  // Holding the snapshot for the whole call keeps every line of this reply drawn from the same
  // settings.
  const SettingsSnapshot settings = JEXSettings.Get();
  AddStatusLines(*settings, reply);
}

void GetAgentSettings(const OXRequest& /*params*/, JEXReply& reply) {
  // One snapshot serves both parts, so the status lines and the settings lines agree even if
  // "SetSettings" runs meanwhile.
  const SettingsSnapshot settings = JEXSettings.Get();
  AddStatusLines(*settings, reply);
  AddSettingsLines(*settings, reply);
}

void SetAgentSettings(const OXRequest& params, JEXReply& reply) {
  String message;
  // The lambda captures params by reference. Change runs it inside this call, so the reference
  // never outlives the request. The returned value tells whether the save succeeded, and message
  // holds the reason when it did not.
  const int saved = JEXSettings.Change(
      [&params](TJEXSettings& settings) { ApplySettingsParams(params, settings); }, message);
  if (saved) {
    reply.SetResult("200");
    return;
  }
  // Unlike success, the failure reply carries text: the save's message appended after code "300".
  reply.SetResult("300");
  reply += message;
}

void ReloadAgentSettings(const OXRequest& /*params*/, JEXReply& reply) {
  String message;
  // On failure, the reply is "300" followed by the message the reload filled in.
  if (JEXSettings.Reload(message)) {
    Answer(reply, "200", "Ok");
    return;
  }
  reply.SetResult("300");
  reply += message;
}

void AcknowledgeRunRequest(const OXRequest& /*params*/, JEXReply& reply) {
  // Both "ReloadApp" and "QUIT" share this handler. They differ only by the run flag their rows
  // name, which the dispatcher raises after this answer.
  Answer(reply, "200", "Ok");
}

// "GetInfo" is the only row here without the kManage guard, so it answers any valid request.
HandlerRows ManagementCommandRows() {
  using enum CommandKind;
  using enum CommandGuard;
  // Cheap, all of them: the configuration file is small.
  static const HandlerRow rows[] = {
      {"GetInfo", GetAgentStatus, kCheap},
      {"ReloadCfg", ReloadAgentSettings, kCheap, kManage},
      {"ReloadApp", AcknowledgeRunRequest, kCheap, kManage, nullptr, &TJEXFlags::ReloadRequested},
      {"QUIT", AcknowledgeRunRequest, kCheap, kManage, nullptr, &TJEXFlags::TerminateRequested},
      {"GetSettings", GetAgentSettings, kCheap, kManage},
      {"SetSettings", SetAgentSettings, kCheap, kManage},
  };
  return rows;
}
