// Host entries and host list files (see host_list.h).
#include "client/host_list.h"

#include <cstdlib>

namespace {

// The characters that count as blanks around an entry; Trimmed strips only these.
constexpr const char* kBlanks = " \t\r\n\f\v";

// Returns an empty string when the text is empty or holds only blanks; otherwise the text without
// leading and trailing blanks.
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

bool ParseHostEntry(const std::string& text, int defaultPort, TFleetEntry& entry) {
  // Resets the entry first so a reused entry keeps no Host or Port from an earlier call; Label is
  // set even for text that fails, so the caller can still name the bad entry.
  entry = TFleetEntry();
  entry.Label = text;
  std::string host = text;
  int port = defaultPort;
  // The last colon splits host from port, so "a:b:80" leaves host "a:b", which the colon check
  // below then rejects.
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    const std::string digits = text.substr(colon + 1);
    // Allowing at most five digits keeps atoi far from overflow; "99999" passes here and is then
    // refused by the range check.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    port = std::atoi(digits.c_str());
    host = text.substr(0, colon);
  }
  if (host.empty() || host.find_first_of(" \t:") != std::string::npos) return false;
  if (port < 1 || port > 65535) return false;
  entry.Host = String(host.c_str());
  entry.Port = port;
  entry.Valid = true;
  return true;
}

THostListReader::~THostListReader() {
  std::free(line_);
}

bool THostListReader::Next(TFleetEntry& entry) {
  ssize_t length;
  // getline grows and reuses line_, and its length counts embedded NUL bytes that a C string would
  // stop at.
  while ((length = getline(&line_, &capacity_, stream_)) >= 0) {
    std::string text(line_, static_cast<size_t>(length));
    const size_t comment = text.find('#');
    if (comment != std::string::npos) text.erase(comment);
    text = Trimmed(text);
    if (text.empty()) continue;
    // The parse result is ignored, so invalid lines are still handed out and entry.Valid tells
    // them apart.
    ParseHostEntry(text, port_, entry);
    return true;
  }
  return false;
}
