// Small state files a plugin keeps between its runs: "key=value" lines,
// replaced as a whole through a temporary file and a rename, so that a
// reader (or a run that is killed) never sees one half written; and the
// directory they live in.
#pragma once

#include <map>
#include <string>

// The conventional state directory for the user the plugin runs as:
// $NP_STATE_DIRECTORY/check_jex (the monitoring plugins' variable), else
// $XDG_STATE_HOME/check_jex, else <home>/.local/state/check_jex with the home
// directory from $HOME or the user database, whichever names an existing
// directory that the user owns (an engine that switched users may leave
// HOME naming another's); without one, /var/tmp/check_jex-<uid>.
std::string DefaultStateDirectory();

// Creates the directory and any missing parents (mode 0700 for those made).
// A directory of the fallback form /var/tmp/check_jex-<uid> must then be
// owned by the user and not writable by others. False with the reason.
bool MakeStateDirectory(const std::string& path, std::string& error);

enum class TStateRead { kRead, kMissing, kFailed };

// Reads "key=value" lines ('#' comment lines and blank lines skipped).
// kMissing when there is no file; kFailed, with the reason, when it cannot
// be read or a line is not of that form.
TStateRead ReadStateFile(const std::string& path, std::map<std::string, std::string>& values,
                         std::string& error);

// True when the file can be replaced: its directory is writable and, if the
// file exists, the file is a regular file that is writable too. The file is
// not touched.
bool StateFileWritable(const std::string& path, std::string& error);

// Replaces the file by `contents` (mode 0600): a temporary file in the same
// directory, written and flushed to disk, then renamed over it. On failure
// the old file is left as it was and no temporary file remains.
bool WriteStateFile(const std::string& path, const std::string& contents, std::string& error);
