// How the clients print what an agent answered: the outcome of one query and
// its text and JSON forms, shared by one-host, comma-list and fleet queries.
#pragma once

#include <string>
#include <vector>

#include "foundation/tqstring.h"

// What one query to one agent came to.
struct TQueryOutcome {
  bool Replied = false;
  String Reply;       // the decrypted reply text, code line first, without the final CR
  String Error;       // why no reply came
  long long Ms = -1;  // time from the start of the query to its end; -1 when not measured
};

std::string StdText(const String& s);

// The reply's lines after the code line; the text's final LF ends the last.
std::vector<std::string> ReplyLines(const String& reply);

// A JSON string literal. Well-formed UTF-8 passes unchanged; any other byte
// of 128 and above stands for the character of the same number.
std::string JsonString(const std::string& text);

// One JSON object and a line end: {"code": ..., "lines": [...]} for one
// host; with a host: {"host": ..., "code": ..., "lines": [...], "error":
// null or the reason, "ms": ...} ("ms" only when measured). Without a host,
// "error" appears only when no reply came. The code is "" when none came.
std::string JsonOutcome(const TQueryOutcome& outcome, const std::string* host);

// The text form for one of several hosts: every reply line (the code line
// first) prefixed "host: ", or one line "host: no reply: reason".
std::string PrefixedOutcome(const TQueryOutcome& outcome, const std::string& host);
