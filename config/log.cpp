// Console and log-file messages: `showmessage` stamps a message with the
// local date and time and the peer's address, prints it in interactive mode
// and appends it to the logs its class and the settings choose; `writelog`
// appends one text to one file; `TSignalSafeLog` writes a failure message
// from a signal handler. The lines are built by hand, without printf, so
// that both paths share one builder that a signal handler may call.
#include "config/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "config/settings.h"
#include "foundation/paths.h"

std::mutex showmutex;

namespace {

constexpr int kLineSize = 512;
constexpr const char* kLocalSource = "jex\t";

// Fills a fixed buffer without passing its end and keeps it NUL-terminated;
// what does not fit is cut. Async-signal-safe.
class LineBuilder {
 public:
  LineBuilder(char* buffer, int size) : at_(buffer), end_(buffer + size - 1) { *at_ = '\0'; }

  LineBuilder& Text(const char* text) {
    while (*text != '\0' && at_ < end_) *at_++ = *text++;
    *at_ = '\0';
    return *this;
  }
  // At least `width` digits, zeros in front ("%2.2d" for width 2).
  LineBuilder& Number(long value, int width) {
    char digits[24];
    int count = 0;
    const bool negative = value < 0;
    unsigned long rest = negative ? 0UL - static_cast<unsigned long>(value) : value;
    do {
      digits[count++] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest > 0);
    while (count < width) digits[count++] = '0';
    if (negative) Text("-");
    while (count > 0 && at_ < end_) *at_++ = digits[--count];
    *at_ = '\0';
    return *this;
  }

 private:
  char* at_;
  char* end_;
};

// The date ("03/07/2026") and time ("14:03:07") of one message.
struct Stamp {
  char date[16];
  char clock[16];
};

Stamp MakeStamp(long year, int month, int day, int hour, int minute, int second) {
  Stamp stamp;
  LineBuilder(stamp.date, sizeof stamp.date)
      .Number(month, 2)
      .Text("/")
      .Number(day, 2)
      .Text("/")
      .Number(year, 2);
  LineBuilder(stamp.clock, sizeof stamp.clock)
      .Number(hour, 2)
      .Text(":")
      .Number(minute, 2)
      .Text(":")
      .Number(second, 2);
  return stamp;
}

// "[jex][time]\t source\t text", cut to 511 characters.
void ConsoleLine(char (&line)[kLineSize], const Stamp& stamp, const char* source,
                 const char* text) {
  LineBuilder(line, kLineSize)
      .Text("[jex][")
      .Text(stamp.clock)
      .Text("]\t ")
      .Text(source)
      .Text("\t ")
      .Text(text);
}

// "[date time]\t source\t text", cut to 511 characters.
void LogLine(char (&line)[kLineSize], const Stamp& stamp, const char* source, const char* text) {
  LineBuilder(line, kLineSize)
      .Text("[")
      .Text(stamp.date)
      .Text(" ")
      .Text(stamp.clock)
      .Text("]\t ")
      .Text(source)
      .Text("\t ")
      .Text(text);
}

// A name without a directory goes next to the configuration file.
String LogPath(const TJEXSettings& settings, String fileName) {
  if (ExtractFilePath(fileName).Length() == 0) {
    const String cfgDir = ExtractFilePath(String(settings.CfgFile));
    if (cfgDir.Length() > 0) fileName = IncludeTrailingPathDelimiter(cfgDir) + fileName;
  }
  return fileName;
}

void AppendToLog(const TJEXSettings& settings, String fileName, const char* text) {
  if (fileName.Length() == 0 || !text) return;
  FILE* file = fopen(LogPath(settings, std::move(fileName)).SetZero().Data(), "ae");
  if (!file) return;  // a log that cannot be opened loses the line
  fputs(text, file);
  fclose(file);
}

// "jex\t" for messages that concern no peer, else the dotted address.
void FormatSource(in_addr addr, char (&source)[24]) {
  if (addr.s_addr == 0 || !inet_ntop(AF_INET, &addr, source, sizeof(source))) {
    LineBuilder(source, sizeof source).Text(kLocalSource);
  }
}

void FormatText(char (&text)[kLineSize], const char* fmt, int formatted, va_list args) {
  if (!fmt) {
    text[0] = '\0';
  } else if (formatted) {
    vsnprintf(text, sizeof(text), fmt, args);
  } else {
    LineBuilder(text, kLineSize).Text(fmt);
  }
  text[kLineSize - 1] = '\0';
}

// The whole text, or as much as the descriptor takes. Async-signal-safe.
void WriteAll(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t written = write(fd, text, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    left -= static_cast<size_t>(written);
  }
}

// Appends a line to a log by its full path, as "a" does. Async-signal-safe.
void AppendLine(const char* path, const char* line) {
  if (path[0] == '\0') return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  WriteAll(fd, line);
  close(fd);
}

// Copies a path into a fixed buffer; one too long for it is left out.
void KeepPath(char (&kept)[PATH_MAX], const String& path) {
  kept[0] = '\0';
  if (path.Length() == 0 || path.Length() >= PATH_MAX) return;
  std::memcpy(kept, path.Data(), static_cast<size_t>(path.Length()));
  kept[path.Length()] = '\0';
}

// The civil date of a day count since 1 January 1970 (the proleptic
// Gregorian calendar, by eras of 400 years): arithmetic only, so that a
// signal handler can date its message.
void CivilDate(long days, long& year, int& month, int& day) {
  days += 719468;  // from 1 March of the year 0
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const long dayOfEra = days - era * 146097;
  const long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 = March
  day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

void showmessage(const char* fmt, in_addr addr, MsgType type, int formatted, ...) {
  const SettingsSnapshot settings = JEXSettings.Get();
  if (type == mtDebug && !settings->Debug) return;
  // Nothing is formatted, and no lock taken, for a message nobody receives.
  const bool toConsole = settings->Interactive != 0;
  const bool toOkLog = type == mtSuccess && settings->LogSuccess;
  const bool toBadLog = type == mtFailure && settings->LogFails;
  if (!toConsole && !toOkLog && !toBadLog && !settings->Verbose) return;

  std::lock_guard<std::mutex> lock(showmutex);
  const time_t now = time(nullptr);
  struct tm local = {};
  localtime_r(&now, &local);
  const Stamp stamp = MakeStamp(local.tm_year + 1900L, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec);

  char source[24];
  FormatSource(addr, source);

  char text[kLineSize];
  va_list args;
  va_start(args, formatted);
  FormatText(text, fmt, formatted, args);
  va_end(args);

  char line[kLineSize];
  if (toConsole) {
    ConsoleLine(line, stamp, source, text);
    fputs(line, stdout);
    fflush(stdout);
  }
  LogLine(line, stamp, source, text);
  if (toOkLog) AppendToLog(*settings, settings->OkLogFile, line);
  if (toBadLog) AppendToLog(*settings, settings->BadLogFile, line);
  if (settings->Verbose) AppendToLog(*settings, settings->VerboseLogFile, line);
}

void writelog(String fileName, const char* text) {
  const SettingsSnapshot settings = JEXSettings.Get();
  AppendToLog(*settings, std::move(fileName), text);
}

void TSignalSafeLog::Prepare(const TJEXSettings& settings) {
  console_ = settings.Interactive != 0;
  failureLog_[0] = '\0';
  verboseLog_[0] = '\0';
  if (settings.LogFails && settings.BadLogFile.Length() > 0) {
    KeepPath(failureLog_, LogPath(settings, settings.BadLogFile));
  }
  if (settings.Verbose && settings.VerboseLogFile.Length() > 0) {
    KeepPath(verboseLog_, LogPath(settings, settings.VerboseLogFile));
  }
  RefreshTimeOffset();
}

void TSignalSafeLog::RefreshTimeOffset() {
  const time_t now = time(nullptr);
  struct tm local = {};
  localtime_r(&now, &local);
  utcOffset_.store(local.tm_gmtoff, std::memory_order_relaxed);
}

void TSignalSafeLog::Write(const char* text) const {
  const long local = static_cast<long>(time(nullptr)) + utcOffset_.load(std::memory_order_relaxed);
  long days = local / 86400;
  long second = local % 86400;
  if (second < 0) {
    second += 86400;
    --days;
  }
  long year = 0;
  int month = 0;
  int day = 0;
  CivilDate(days, year, month, day);
  const Stamp stamp = MakeStamp(year, month, day, static_cast<int>(second / 3600),
                                static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
  char line[kLineSize];
  if (console_) {
    ConsoleLine(line, stamp, kLocalSource, text);
    WriteAll(STDOUT_FILENO, line);
  }
  LogLine(line, stamp, kLocalSource, text);
  AppendLine(failureLog_, line);
  AppendLine(verboseLog_, line);
}
