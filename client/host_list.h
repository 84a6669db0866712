// The agents of a fleet query: "host[:port]" entries, from a comma list on
// the command line or from a file with one entry a line, read one at a time
// so that a list of any length costs the memory of one line.
#pragma once

#include <cstdio>
#include <string>

#include "foundation/tqstring.h"

struct TFleetEntry {
  std::string Label;  // the entry as written (comments and blanks removed)
  String Host;        // name or dotted IPv4 address
  int Port = 0;
  bool Valid = false;  // false: Label is not "host" or "host:port" with a port 1-65535
};

// Parses "host" or "host:port"; without a port the entry gets defaultPort.
// Returns entry.Valid.
bool ParseHostEntry(const std::string& text, int defaultPort, TFleetEntry& entry);

// Reads a host list: one entry a line; "#" starts a comment that runs to the
// end of the line; blank lines and blanks around an entry are ignored. The
// stream stays the caller's.
class THostListReader {
 public:
  THostListReader(std::FILE* stream, int defaultPort) : stream_(stream), port_(defaultPort) {}
  ~THostListReader();
  THostListReader(const THostListReader&) = delete;
  THostListReader& operator=(const THostListReader&) = delete;

  // The next entry (valid or not); false at the end of the list or on a read
  // error (ReadFailed then tells).
  bool Next(TFleetEntry& entry);
  bool ReadFailed() const { return std::ferror(stream_) != 0; }

 private:
  std::FILE* stream_;
  int port_;
  char* line_ = nullptr;  // getline's buffer, reused for every line
  size_t capacity_ = 0;
};
