// Text and JSON forms of query outcomes (see reply_output.h).
#include "client/reply_output.h"

#include <cstdio>

#include "client/agent_client.h"

namespace {

// Length of the well-formed UTF-8 sequence at text[at], 0 when there is none.
size_t Utf8SequenceLength(const std::string& text, size_t at) {
  // The lead byte picks the length and the lowest value allowed for it; 0x80–0xC1 and bytes above
  // 0xF4 cannot start a sequence. Example: E2 82 AC gives 0x20AC, at least 0x800, so the length is
  // 3.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  unsigned int minimum = 0;
  unsigned int value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, value = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text gives 0.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and surrogates; ED A0 80 decodes to 0xD800 and
  // gives 0.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

}  // namespace

std::string StdText(const String& s) {
  // Exactly Length bytes are taken, so embedded NULs are kept; a null Data() is replaced by "".
  return std::string(s.Data() ? s.Data() : "", static_cast<size_t>(s.Length()));
}

// Everything up to and including the first '\n' (the code line) is skipped, and a reply without
// '\n' yields no lines. A trailing '\n' adds no empty line, and '\r' stays in the lines. Example:
// "200\nA\n\nB\n" gives {"A", "", "B"}.
std::vector<std::string> ReplyLines(const String& reply) {
  const std::string text = StdText(reply);
  std::vector<std::string> lines;
  size_t start = text.find('\n');
  if (start == std::string::npos) return lines;
  ++start;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char escaped[8];
    if (const char* shortForm = ShortEscape(c)) {
      out += shortForm;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const size_t length = Utf8SequenceLength(text, i)) {
      out.append(text, i, length);
      i += length;
      continue;
    } else {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    }
    ++i;
  }
  return out + "\"";
}

// The "host" and "ms" keys and "error": null appear only when a host is given. An error is written
// whenever no reply came, with the code then "".
std::string JsonOutcome(const TQueryOutcome& outcome, const std::string* host) {
  std::string json = "{";
  if (host) json += "\"host\": " + JsonString(*host) + ", ";
  json += "\"code\": " + JsonString(outcome.Replied ? StdText(ReplyCode(outcome.Reply)) : "");
  json += ", \"lines\": [";
  if (outcome.Replied) {
    const std::vector<std::string> lines = ReplyLines(outcome.Reply);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) json += ", ";
      json += JsonString(lines[i]);
    }
  }
  json += "]";
  if (!outcome.Replied) {
    json += ", \"error\": " + JsonString(StdText(outcome.Error));
  } else if (host) {
    json += ", \"error\": null";
  }
  if (host && outcome.Ms >= 0) json += ", \"ms\": " + std::to_string(outcome.Ms);
  return json + "}\n";
}

// Every reply line gets the host prefix, and a final '\n' adds no empty prefixed line. An empty
// reply gives empty output.
std::string PrefixedOutcome(const TQueryOutcome& outcome, const std::string& host) {
  if (!outcome.Replied) return host + ": no reply: " + StdText(outcome.Error) + "\n";
  const std::string text = StdText(outcome.Reply);
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += host + ": ";
    out.append(text, start, end - start);
    out += '\n';
    start = end + 1;
  }
  return out;
}
