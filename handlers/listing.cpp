// Folder listings and the fixed answers of the commands this platform does not support.
#include "handlers/listing.h"

#include <sys/stat.h>

#include "config/settings.h"
#include "foundation/paths.h"
#include "protocol/values.h"

namespace {

constexpr const char* kNotApplicable = "Not applicable for UNIX/Linux";
constexpr const char* kNotImplemented = "not implemented yet";

// Every unsupported command answers code "500" with one of the two fixed texts appended after the
// result code, so the client always gets a complete reply rather than an error from the
// dispatcher.
void FixedAnswer(JEXReply& reply, const char* text) {
  reply.SetResult("500") += text;
}

// "GetFilesList" is a test of its own for the configuration: it is on when
// any test that works on file names is.
bool AnyFileTestEnabled(const TJEXSettings& s) {
  // EnableUNC is not among these switches, so turning on only the UNC test leaves "GetFilesList"
  // refused.
  return s.EnableFolderSize || s.EnableCountFiles || s.EnableFileExists || s.EnableFileCRC ||
         s.EnableCompareFiles || s.EnableTextLog;
}

// The folder a listing reads: "/" for none, a file's folder for a file path,
// always ending in "/".
String ListedFolder(String folder) {
  // An empty parameter lists the root folder.
  if (folder.Length() == 0) folder = "/";
  // A path is cut back to its folder only when it neither ends in a delimiter nor names an
  // existing directory. For example, "/var/log" naming a directory stays as it is and becomes
  // "/var/log/" below.
  if (!IsPathDelimiter(folder, folder.Length()) && !DirectoryExists(Terminated(folder).Data())) {
    folder = ExtractFilePath(folder);
  }
  return IncludeTrailingPathDelimiter(folder);
}

// Adds every entry of folder matching mask within attributes for which
// wanted(rec) holds; returns how many were added.
template <typename Wanted>
int AddEntries(JEXReply& entries, const String& folder, const String& mask, int attributes,
               int withSize, int withChangeTime, int withModTime, Wanted wanted) {
  int count = 0;
  TSearchRec rec;
  // Only size and modification time come from the search record. The change time is fetched
  // separately by AddFileStr with lstat, so asking for it alone keeps the cheaper search detail.
  const unsigned detail = (withSize || withModTime) ? SearchEverything : SearchReadOnly;
  // FindFirst returning 0 means a first entry was found. The loop then visits each entry until
  // FindNext returns non-zero.
  if (FindFirst(folder, mask, attributes, rec, detail) == 0) {
    do {
      // In a do-while, continue jumps to the condition, so a rejected entry still advances the
      // search through FindNext.
      if (!wanted(rec)) continue;
      ++count;
      AddFileStr(entries, folder, rec, withSize, withChangeTime, withModTime);
    } while (FindNext(rec) == 0);
  }
  // FindClose is reached whether or not FindFirst found anything.
  FindClose(rec);
  return count;
}

}  // namespace

// The function returns 0 for a null or empty path, or when lstat fails, and leaves the outputs
// untouched in that case. Because it uses lstat, a symbolic link reports its own times and size,
// not its target's.
int GetFileInfo(const char* path, int64_t& size, time_t& changeTime, time_t& modTime) {
  if (!path || !*path) return 0;
  struct stat st;
  if (lstat(path, &st) != 0) return 0;
  size = static_cast<int64_t>(st.st_size);
  changeTime = st.st_ctime;
  modTime = st.st_mtime;
  return 1;
}

// The entry layout is name, attributes, then size, change time and modification time, each only
// when asked for. This is the order whose count ProcessInfo_GetFileList reports as the column
// count.
void AddFileStr(JEXReply& reply, const String& folder, TSearchRec rec, int withSize,
                int withChangeTime, int withModTime) {
  reply.AddStringParam(String(rec.Name), 0);
  reply.AddIntParam(static_cast<int>(rec.Attributes));
  if (withSize) reply.AddIntParam(static_cast<double>(rec.Size));
  if (withChangeTime) {
    int64_t size = 0;
    time_t changeTime = 0;
    time_t modTime = 0;
    const String path = Terminated(folder + rec.Name);
    // An entry that cannot be stat'ed, for example one removed since the search read it, reports a
    // change time of 0.
    if (!GetFileInfo(path.Data(), size, changeTime, modTime)) changeTime = 0;
    const int seconds = static_cast<int>(changeTime);
    reply.AddTimeParam(seconds);
  }
  if (withModTime) {
    // This value is only meaningful when the search was made with SearchEverything, which
    // AddEntries chooses whenever withModTime is set.
    const int seconds = rec.ModTime;
    reply.AddTimeParam(seconds);
  }
}

void ProcessInfo_GetFileList(const OXRequest& request, JEXReply& reply) {
  // Parameters are 1-based: 1 is the folder, 2 the mask, and 3 to 9 the switches read below.
  const String folder = ListedFolder(request.GetParam(1, 1));
  String mask = request.GetParam(2, 1);
  if (mask.Length() == 0) mask = "*";
  const int listFolders = jexDecodeBool(request.GetParam(3, 1));
  const int listFiles = jexDecodeBool(request.GetParam(4, 1));
  const int withHidden = jexDecodeBool(request.GetParam(5, 1));
  const int withSystem = jexDecodeBool(request.GetParam(6, 1));
  const int withSize = jexDecodeBool(request.GetParam(7, 1));
  const int withChangeTime = jexDecodeBool(request.GetParam(8, 1));
  const int withModTime = jexDecodeBool(request.GetParam(9, 1));

  int attributes = 63;
  // Hidden and system entries are excluded by removing their bits from the attribute set unless
  // their switch is on.
  if (!withHidden) attributes -= AttrHidden;
  if (!withSystem) attributes -= AttrSystem;

  JEXReply entries;
  int count = 0;
  // Folders are listed first and always with "*", whatever the mask, so the mask filters files
  // only. "." is dropped while ".." is kept.
  if (listFolders) {
    count += AddEntries(entries, folder, "*", attributes, withSize, withChangeTime, withModTime,
                        [](const TSearchRec& rec) {
                          return (rec.Attributes & AttrDirectory) && String(rec.Name) != ".";
                        });
  }
  if (listFiles) {
    count += AddEntries(entries, folder, mask, attributes, withSize, withChangeTime, withModTime,
                        [](const TSearchRec& rec) { return !(rec.Attributes & AttrDirectory); });
  }

  // The reply carries the listed folder, the entry count and the number of values per entry,
  // followed by the entries themselves.
  reply.SetResult("200");
  reply.AddStringParam(folder, 0);
  reply.AddIntParam(count);
  // Each entry has name and attributes, plus one value per option. For example, with size and
  // modification time on and change time off, this gives 4.
  reply.AddIntParam(2 + withSize + withChangeTime + withModTime);
  reply += entries;
}

void ProcessInfo_EventLogSources(const OXRequest&, JEXReply& reply) {
  FixedAnswer(reply, kNotApplicable);
}
void ProcessInfo_EventLogFiles(const OXRequest&, JEXReply& reply) {
  FixedAnswer(reply, kNotApplicable);
}
void ProcessInfo_ServicesList(const OXRequest&, JEXReply& reply) {
  FixedAnswer(reply, kNotApplicable);
}
void ProcessTest_Perf(const OXRequest&, JEXReply& reply) {
  FixedAnswer(reply, kNotApplicable);
}
void ProcessTest_NTLog(const OXRequest&, JEXReply& reply) {
  FixedAnswer(reply, kNotApplicable);
}
void ProcessTest_Service(const OXRequest&, JEXReply& reply) {
  FixedAnswer(reply, kNotApplicable);
}
void ProcessTest_DiskSpace(const OXRequest&, JEXReply& reply) {
  FixedAnswer(reply, kNotApplicable);
}
void ProcessInfo_GetDriveList(const OXRequest&, JEXReply& reply) {
  FixedAnswer(reply, kNotImplemented);
}
void ProcessTest_SNMP(const OXRequest&, JEXReply& reply) {
  FixedAnswer(reply, kNotImplemented);
}
void ProcessTest_Script(const OXRequest&, JEXReply& reply) {
  FixedAnswer(reply, kNotImplemented);
}
void ProcessTest_Ping(const OXRequest&, JEXReply& reply) {
  FixedAnswer(reply, kNotImplemented);
}

HandlerRows ListingCommandRows() {
  using enum CommandKind;
  using enum CommandGuard;
  // Slow: a listing reads a whole folder, of any size, and may stat every
  // entry. The fixed answers do no work at all.
  static const HandlerRow rows[] = {
      {"GetFilesList", ProcessInfo_GetFileList, kSlow, kTest, AnyFileTestEnabled},
      {"GetEventLogSources", ProcessInfo_EventLogSources, kCheap},
      {"GetEventLogFiles", ProcessInfo_EventLogFiles, kCheap},
      {"GetServicesList", ProcessInfo_ServicesList, kCheap},
      {"TEST-PerfCounter", ProcessTest_Perf, kCheap},
      {"TEST-NTLog", ProcessTest_NTLog, kCheap},
      {"TEST-Service", ProcessTest_Service, kCheap},
      {"TEST-DiskSpace", ProcessTest_DiskSpace, kCheap},
      {"GetDriveList", ProcessInfo_GetDriveList, kCheap},
      {"TEST-SNMP", ProcessTest_SNMP, kCheap},
      {"TEST-Script", ProcessTest_Script, kCheap},
      {"TEST-Ping", ProcessTest_Ping, kCheap},
  };
  // The span views a function-local static array, so it stays valid for the whole run of the
  // program.
  return rows;
}
