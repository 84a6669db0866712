// Password sources of the clients (see credentials.h).
#include "client/credentials.h"

#include <cstdio>
#include <cstdlib>

bool PasswordFromEnvironment(String& password) {
  const char* value = std::getenv(kPasswordVariable);
  if (!value) return false;
  password = value;
  return true;
}

// The "e" mode flag opens the file close-on-exec. The contents are replaced only when the whole
// file was read without error.
bool ReadWholeFile(const char* path, String& contents) {
  std::FILE* file = std::fopen(path, "rbe");
  if (!file) return false;
  String read;
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    read.AddData(chunk, static_cast<int>(got));
  }
  const bool ok = !std::ferror(file);
  std::fclose(file);
  if (ok) contents = read;
  return ok;
}

bool ReadPasswordFile(const char* path, String& password) {
  String contents;
  if (!ReadWholeFile(path, contents)) return false;
  int length = 0;
  while (length < contents.Length() && contents[length + 1] != '\n') ++length;
  if (length > 0 && contents[length] == '\r') --length;
  // An empty first line, or an empty file, gives an empty password, yet still returns true.
  password = length > 0 ? contents.Copy(1, length) : String();
  return true;
}
