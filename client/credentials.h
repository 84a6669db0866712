// Where the clients take the shared password from without it showing in the
// process list: the environment, or the first line of a file.
#pragma once

#include "foundation/tqstring.h"

// The environment variable that holds the password.
inline constexpr const char* kPasswordVariable = "JEX_PASSWORD";

// The value of kPasswordVariable; false (password untouched) when unset.
bool PasswordFromEnvironment(String& password);

// The first line of the file without its line end (LF or CR LF). False, with
// the password untouched, when the file cannot be read.
bool ReadPasswordFile(const char* path, String& password);

// All bytes of a file; false when it cannot be opened or read.
bool ReadWholeFile(const char* path, String& contents);
