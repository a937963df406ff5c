/*
 * Opens input paths only when they name regular files, and names and cleans up temporary files.
 * OpenRegularFile is the single check: OpenRegularStream, OpenBoundedStream and CheckRegularFile
 * all call it and pass on its reason in *why. OpenBoundedStream wraps the descriptor in a
 * fopencookie stream whose Bounded cookie owns it and ends reads at the size seen at open.
 * UniqueTempName writes names that ParseTempSuffix accepts, and both sides use HostName, so
 * RemoveStaleTempFiles can match a file's host against its own.
 */
#include "analyzer/dsp/input_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

namespace tsc {
namespace {

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

std::string HostName() {
  char host[256] = {0};
  // Passing size - 1 keeps the zeroed last byte as a terminator even when the name is cut short;
  // failure or an empty name gives "host".
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "host";
  std::string h = host;
  for (char& c : h)
    if (c == '/' || c == '-' || static_cast<unsigned char>(c) < 33) c = '_';
  return h;
}

// A stream that reads one descriptor up to a fixed end.
struct Bounded {
  int fd;
  int64_t pos;
  int64_t end;
};

// pread at pos leaves the descriptor's own offset unused; a request is clipped to end - pos, so
// end of file comes at the size seen at open even if the file grows. EINTR is retried; other
// errors return -1.
ssize_t BoundedRead(void* cookie, char* buf, size_t size) {
  Bounded* b = static_cast<Bounded*>(cookie);
  const int64_t left = b->end - b->pos;
  if (left <= 0) return 0;
  if (static_cast<int64_t>(size) > left) size = static_cast<size_t>(left);
  ssize_t n;
  do {
    n = pread(b->fd, buf, size, static_cast<off_t>(b->pos));
  } while (n < 0 && errno == EINTR);
  if (n > 0) b->pos += n;
  return n;
}

// A target past end is allowed (reads there return 0); a negative one fails with EINVAL and pos
// unchanged.
int BoundedSeek(void* cookie, off64_t* offset, int whence) {
  Bounded* b = static_cast<Bounded*>(cookie);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = b->pos;
  if (whence == SEEK_END) base = b->end;
  const int64_t to = base + static_cast<int64_t>(*offset);
  if (to < 0) {
    errno = EINVAL;
    return -1;
  }
  b->pos = to;
  *offset = static_cast<off64_t>(to);
  return 0;
}

int BoundedClose(void* cookie) {
  Bounded* b = static_cast<Bounded*>(cookie);
  const int r = close(b->fd);
  delete b;
  return r;
}

bool AllOf(const std::string& s, const char* set) {
  return !s.empty() && s.find_first_not_of(set) == std::string::npos;
}

// What follows the marker: "<host>-<pid>-<16 hex>" as UniqueTempName makes
// it, or "<pid>-<serial>" as earlier builds wrote it (no host: only the age
// rule applies). Anything else is not ours and is never touched.
bool ParseTempSuffix(const std::string& rest, std::string* host, long* pid) {
  // Split from the right. "box-4242-00ff00ff00ff00ff" gives host "box", pid 4242; the older
  // "4242-7" gives an empty host and pid 0, so only the age rule can remove it.
  const size_t last = rest.rfind('-');
  if (last == std::string::npos) return false;
  const std::string tail = rest.substr(last + 1);
  const std::string head = rest.substr(0, last);
  const size_t mid = head.rfind('-');
  if (mid == std::string::npos) {
    if (!AllOf(head, "0123456789") || !AllOf(tail, "0123456789")) return false;
    host->clear();
    *pid = 0;
    return true;
  }
  const std::string pidText = head.substr(mid + 1);
  // mid == 0 rejects an empty host; head.find('-') != mid rejects a host holding '-'.
  if (tail.size() != 16 || !AllOf(tail, "0123456789abcdef") || !AllOf(pidText, "0123456789") || mid == 0 ||
      head.find('-') != mid)
    return false;
  *host = head.substr(0, mid);
  *pid = std::strtol(pidText.c_str(), nullptr, 10);
  return true;
}

}  // namespace

int OpenRegularFile(const std::string& path, int64_t* size, std::string* why) {
  *size = 0;
  // O_NONBLOCK keeps a FIFO with no writer from blocking the open; O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A socket cannot be opened at all: name what it is.
    struct stat st;
    // errno is saved before stat can change it; a socket fails to open, so stat names its kind.
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      *why = std::string("not a regular file (") + KindOf(st.st_mode) + ")";
    else
      *why = std::strerror(err);
    return -1;
  }
  struct stat st;
  // Checking the open descriptor, not the path, tests the object actually opened.
  if (fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = std::string("not a regular file (") + KindOf(st.st_mode) + ")";
    close(fd);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  // Reads then block as usual; if F_GETFL fails, O_NONBLOCK stays set.
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  *size = static_cast<int64_t>(st.st_size);
  return fd;
}

FILE* OpenRegularStream(const std::string& path, int64_t* size, std::string* why) {
  const int fd = OpenRegularFile(path, size, why);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "rb");
  if (!f) {
    *why = std::strerror(errno);
    close(fd);
  }
  return f;
}

FILE* OpenBoundedStream(const std::string& path, int64_t* size, std::string* why) {
  const int fd = OpenRegularFile(path, size, why);
  if (fd < 0) return nullptr;
  Bounded* b = new Bounded{fd, 0, *size};
  cookie_io_functions_t io{};
  io.read = BoundedRead;
  io.seek = BoundedSeek;
  io.close = BoundedClose;
  FILE* f = fopencookie(b, "rb", io);
  if (!f) {
    *why = std::strerror(errno);
    // Closes the descriptor and frees b, the same cleanup fclose would run.
    BoundedClose(b);
  }
  return f;
}

bool CheckRegularFile(const std::string& path, std::string* why) {
  int64_t size;
  const int fd = OpenRegularFile(path, &size, why);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string UniqueTempName(const std::string& target) {
  // One generator per thread, seeded once; rng() is 64 bits, printed as exactly 16 lowercase hex
  // digits, the form ParseTempSuffix requires.
  static thread_local std::mt19937_64 rng(std::random_device{}() ^
                                          static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                                          static_cast<uint64_t>(getpid()) << 32);
  char tail[64];
  std::snprintf(tail, sizeof tail, "-%ld-%016llx", static_cast<long>(getpid()),
                static_cast<unsigned long long>(rng()));
  return target + kTempMarker + HostName() + tail;
}

int RemoveStaleTempFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string host = HostName();
  const auto now = fs::file_time_type::clock::now();
  int removed = 0;
  // An empty folder means the current one; the first listing error ends the loop and the count so
  // far is returned.
  for (fs::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t at = name.rfind(kTempMarker);
    // at == 0 skips a name that is only the marker, with no target before it.
    if (at == std::string::npos || at == 0) continue;
    std::string tempHost;
    long pid = 0;
    if (!ParseTempSuffix(name.substr(at + std::strlen(kTempMarker)), &tempHost, &pid)) continue;
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    bool stale = false;
    const auto modified = it->last_write_time(fe);
    if (!fe && now - modified > std::chrono::hours(24)) stale = true;
    // A process of this host that is gone cannot finish its file.
    if (!stale && tempHost == host && pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale = true;
    if (stale && fs::remove(it->path(), fe)) ++removed;
  }
  return removed;
}

}  // namespace tsc
