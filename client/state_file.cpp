// Plugin state files and their directory (see state_file.h).
#include "client/state_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/descriptor.h"

namespace {

// Appended to each conventional root, the fallback excepted.
constexpr const char* kPluginFolder = "check_jex";

std::string Reason(const std::string& what, int errnum) {
  return what + ": " + std::strerror(errnum);
}

// "/s/a" gives "/s", "/a" gives "/", and a bare "a" gives ".".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Made per user so that users do not share it, e.g. uid 1000 gives /var/tmp/check_jex-1000.
std::string FallbackDirectory() {
  return "/var/tmp/check_jex-" + std::to_string(getuid());
}

// A home directory that belongs to this user: an engine that switched users
// may have left HOME naming its own (root's) home.
bool OwnHome(const std::string& path) {
  struct stat info;
  // Size above 1 rejects both an empty value and "/".
  return path.size() > 1 && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == getuid();
}

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && OwnHome(home)) return home;
  // getpwuid_r with a buffer of our own: other threads may use the database.
  char buffer[4096];
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      OwnHome(found->pw_dir)) {
    return found->pw_dir;
  }
  // An empty result sends DefaultStateDirectory to the fallback.
  return std::string();
}

bool WriteAll(int fd, const std::string& contents) {
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t written = write(fd, contents.data() + done, contents.size() - done);
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin forever.
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

std::string DefaultStateDirectory() {
  if (const char* root = std::getenv("NP_STATE_DIRECTORY"); root && *root) {
    return std::string(root) + "/" + kPluginFolder;
  }
  // Only an absolute XDG_STATE_HOME is used; a relative one falls through to the home directory.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
    return std::string(state) + "/" + kPluginFolder;
  }
  const std::string home = HomeDirectory();
  if (home.empty()) return FallbackDirectory();
  return home + "/.local/state/" + kPluginFolder;
}

bool MakeStateDirectory(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "no state directory";
    return false;
  }
  // The search starts at 1 so a leading '/' gives no empty part. Each prefix is made in turn:
  // "/a/b" makes "/a", then "/a/b". EEXIST is accepted for those already there.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = Reason("cannot create state directory " + part, errno);
      return false;
    }
    if (slash == std::string::npos) break;
  }
  struct stat info;
  // lstat rejects a symbolic link at the path, even one to a directory.
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = "state directory " + path + " is not a directory";
    return false;
  }
  // A shared place such as /var/tmp: the folder must be ours alone.
  if (path == FallbackDirectory() && (info.st_uid != getuid() || (info.st_mode & 022) != 0)) {
    error = "state directory " + path + " is not owned by this user alone";
    return false;
  }
  return true;
}

TStateRead ReadStateFile(const std::string& path, std::map<std::string, std::string>& values,
                         std::string& error) {
  // O_NOFOLLOW makes a symbolic link fail to open, and so return kFailed rather than kMissing.
  TDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.Valid()) {
    if (errno == ENOENT) return TStateRead::kMissing;
    error = Reason("cannot read state file " + path, errno);
    return TStateRead::kFailed;
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(file.Get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = Reason("cannot read state file " + path, errno);
      return TStateRead::kFailed;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<size_t>(got));
    // Past 65536 bytes reading stops, and only what was read is parsed.
    if (text.size() > 65536) break;  // no state file of ours is this long
  }
  std::map<std::string, std::string> read;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // A last line without LF is still read.
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t equals = line.find('=');
    // The value may be empty or hold further '='. With a repeated key, the last line wins.
    if (equals == std::string::npos || equals == 0 || line.find('\0') != std::string::npos) {
      error = "state file " + path + " is corrupt";
      return TStateRead::kFailed;
    }
    read[line.substr(0, equals)] = line.substr(equals + 1);
  }
  // On kFailed or kMissing the caller's map is left as it was.
  values = std::move(read);
  return TStateRead::kRead;
}

bool StateFileWritable(const std::string& path, std::string& error) {
  const std::string folder = FolderOf(path);
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    error = Reason("state directory " + folder + " is not writable", errno);
    return false;
  }
  struct stat info;
  // lstat, so a symbolic link counts as not a regular file.
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return true;
    error = Reason("state file " + path, errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = "state file " + path + " is not a regular file";
    return false;
  }
  if (access(path.c_str(), W_OK) != 0) {
    error = Reason("state file " + path + " is not writable", errno);
    return false;
  }
  return true;
}

bool WriteStateFile(const std::string& path, const std::string& contents, std::string& error) {
  const size_t slash = path.rfind('/');
  // The temporary sits in the target's directory so the rename stays within one file system:
  // "/s/st" gives "/s/.st.XXXXXX".
  std::string temporary = slash == std::string::npos ? "." + path + ".XXXXXX"
                                                     : path.substr(0, slash + 1) + "." +
                                                           path.substr(slash + 1) + ".XXXXXX";
  // mkostemp rewrites the X's in temporary in place; that name is what rename and unlink use
  // below.
  TDescriptor file(mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.Valid()) {
    error = Reason("cannot save state in " + FolderOf(path), errno);
    return false;
  }
  bool saved = WriteAll(file.Get(), contents) && fsync(file.Get()) == 0;
  // errno is kept before Reset closes the file, since close may change it.
  int failure = errno;
  file.Reset();
  if (saved && rename(temporary.c_str(), path.c_str()) != 0) {
    saved = false;
    failure = errno;
  }
  if (!saved) {
    unlink(temporary.c_str());
    error = Reason("cannot save state file " + path, failure);
  }
  return saved;
}
