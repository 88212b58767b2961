/*
 * Prepares OUTPUT so the result replaces the old file whole where it can, and overwrites it where
 * it cannot. open follows the path's symbolic links by hand and refuses a link planted by another
 * user in a shared sticky folder. It then picks one of three ways. The first writes a temporary in
 * the target's folder and renames it over the target, for a new file or one with one link owned by
 * the user. The second writes a temporary anywhere and copies it into the existing file at the
 * end, keeping its inode. The third truncates the file and writes in place. All writing goes
 * through stream(). finish then renames, copies or syncs, and discard closes the descriptors and
 * removes a named temporary. A named temporary's path is kept in a static array that the signal
 * handler reads.
 */
#include "cli/output_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "text/direct_file.h"

namespace ruletab {

namespace {

// SetPendingTemporary records nothing for a path of 4096 bytes or more.
char pendingTemporary[4096];  // read by a signal handler: a plain array, no allocation

std::string Reason(int error) { return std::strerror(error); }

// The folder a path names a file in.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "a" gives ".", "/a" gives "/", and "x/y/a" gives "x/y".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Syncing the folder makes a name just added or replaced in it durable.
  const bool synced = fsync(fd) == 0;
  ::close(fd);
  return synced;
}

std::string UserName(uid_t uid) {
  if (const passwd* user = getpwuid(uid)) return std::string(user->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

// The end of a path's chain of symbolic links, followed by hand: the first path in it that is
// not a link (or does not exist), or the reason a link in it may not be followed.
struct LinkWalk {
  std::string end;
  std::string refusal;  // a planted link
  int error = 0;        // too many links
};

LinkWalk WalkLinks(const std::string& path) {
  constexpr int kMostLinks = 40;  // as the kernel allows
  LinkWalk walk{path, {}, 0};
  for (int hop = 0; hop < kMostLinks; ++hop) {
    struct stat link {};
    // The walk stops at the first path that is not a link or cannot be examined. For a missing
    // end, open creates the file there.
    if (lstat(walk.end.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return walk;
    const std::string folder = FolderOf(walk.end);
    struct stat dir {};
    // A shared folder is sticky and writable by others. A link in it is followed only when owned
    // by the effective user or by the folder's owner.
    const bool shared = stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
    if (shared && link.st_uid != geteuid() && link.st_uid != dir.st_uid) {
      walk.refusal = "refusing to follow the symbolic link '" + walk.end + "' owned by " + UserName(link.st_uid) +
                     " in the shared folder '" + folder + "' (sticky, writable by all)";
      return walk;
    }
    // A link's st_size is the length of its target, and 255 is used when it reports 0. A readlink
    // that fills the buffer means the target changed after lstat, and the walk stops there.
    std::vector<char> target(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 255) + 2);
    const ssize_t length = readlink(walk.end.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return walk;  // changed meanwhile
    const std::string next(target.data(), static_cast<std::size_t>(length));
    // A relative target is read from the link's folder, so link "tmp/x" pointing to "y" leads to
    // "tmp/y".
    walk.end = next.front() == '/' ? next : folder + "/" + next;
  }
  // After 40 hops with no end, the walk reports ELOOP, as the kernel would.
  walk.error = ELOOP;
  return walk;
}

bool IsStandardOutput(const struct stat& st) {
  struct stat out {};
  // Matching device and inode means OUTPUT is the very file standard output writes to.
  return fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino;
}

// Writes to a descriptor it does not own through a buffer of its own; remembers the first
// failure's errno.
class DescriptorBuffer : public std::streambuf {
 public:
  // The put area spans the whole 1 MiB buffer, so overflow, and with it a write, happens once per
  // full buffer.
  explicit DescriptorBuffer(int fd) : fd_(fd), buffer_(kBytes) { setp(buffer_.data(), buffer_.data() + kBytes); }
  // Writes what is buffered; false with the errno of the first failure.
  bool finish(int& error) {
    drain();
    error = error_;
    return error_ == 0;
  }

 protected:
  // Called when the put area is full. It drains the buffer, then stores `c` in the emptied one.
  // EOF goes back only after a failed write, which puts the stream in a failed state.
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return error_ == 0 ? 0 : -1; }  // a short write waits for the rest

 private:
  static constexpr std::size_t kBytes = std::size_t{1} << 20;
  bool drain() {
    // The loop resumes after short writes and EINTR, and a write of 0 bytes counts as EIO. Once an
    // error is set, later drains write nothing but still empty the buffer, so finish reports the
    // first failure.
    for (const char* at = pbase(); error_ == 0 && at < pptr();) {
      const ssize_t put = ::write(fd_, at, static_cast<std::size_t>(pptr() - at));
      if (put > 0) at += put;
      else if (put < 0 && errno == EINTR) continue;
      else error_ = put == 0 ? EIO : errno;
    }
    setp(buffer_.data(), buffer_.data() + kBytes);
    return error_ == 0;
  }

  int fd_;
  std::vector<char> buffer_;
  int error_ = 0;
};

// Gives an unnamed file (O_TMPFILE) the name `path`; false with errno set where it cannot.
bool NameUnnamed(int fd, const std::string& path) {
  // Linking through /proc/self/fd with AT_SYMLINK_FOLLOW names the unnamed file without privilege.
  // EEXIST means the name is taken, which the fallback could not change.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  return linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;  // no /proc: needs privilege
}

// Copies the whole of `from` into `to` from their starts; false with errno set.
bool CopyWhole(int from, int to, off_t size) {
  off_t in = 0, out = 0;
  while (in < size) {
    // copy_file_range advances `in` and `out` itself. Returning 0 before `size` means the source
    // came short, reported as EIO.
    const ssize_t n = copy_file_range(from, &in, to, &out, static_cast<std::size_t>(size - in), 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // These errors mean the kernel will not copy between these two files. The pread/pwrite loop
    // below carries on from the offsets already reached.
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    if (n == 0) errno = EIO;
    return false;
  }
  std::vector<char> buffer(std::size_t{1} << 20);
  while (in < size) {  // where the kernel cannot copy between these files itself
    const ssize_t n = pread(from, buffer.data(), buffer.size(), in);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    // pwrite may write less than asked, so the inner loop resumes at `done` within the same piece.
    for (ssize_t done = 0; done < n;) {
      const ssize_t put = pwrite(to, buffer.data() + done, static_cast<std::size_t>(n - done), out);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        if (put == 0) errno = EIO;
        return false;
      }
      done += put;
      out += put;
    }
    in += n;
  }
  return true;
}

}  // namespace

std::string PlantedLinkRefusal(const std::string& path) { return WalkLinks(path).refusal; }

OutputFile::OutputFile() = default;
OutputFile::~OutputFile() { discard(); }

OutputFile::Opened OutputFile::open(const std::string& name, std::string& error) {
  // Links are checked before anything is opened, so a refused link stops the run before the output
  // is touched.
  const LinkWalk walk = WalkLinks(name);
  if (!walk.refusal.empty()) {
    error = walk.refusal;
    return Opened::kRefused;
  }
  if (walk.error != 0) {
    error = Reason(walk.error);
    return Opened::kFailed;
  }
  struct stat st {};
  if (stat(name.c_str(), &st) != 0) {
    // A missing file, or a dangling link's missing target, is created at the end of the chain, so
    // the link then points to the new file.
    if (errno == ENOENT) return openNew(walk.end, error);
    error = Reason(errno);
    return Opened::kFailed;
  }
  if (S_ISDIR(st.st_mode)) {
    error = Reason(EISDIR);
    return Opened::kFailed;
  }
  struct stat end {};
  // The walk's end must be the same regular file that stat reached through `name`. Otherwise, say
  // after a change in between, the output is written in place through `name`.
  const bool resolved = lstat(walk.end.c_str(), &end) == 0 && S_ISREG(end.st_mode) &&
                        end.st_dev == st.st_dev && end.st_ino == st.st_ino;
  // Devices, pipes and the file standard output already writes to are truncated and written where
  // they are, since a rename would not reach whoever reads them.
  if (!S_ISREG(st.st_mode) || IsStandardOutput(st) || !resolved) return openInPlace(name, error);
  target_ = walk.end;
  replaces_ = true;
  // An old mode of 04755 gives 0755.
  const mode_t mode = st.st_mode & 07777 & ~(S_ISUID | S_ISGID);  // a new file gains no privilege
  std::string ignored;
  // Rename is taken only when no other name shares the old inode and the user owns it. Otherwise,
  // or when no temporary can be made beside it, the result is copied into the existing inode.
  if (st.st_nlink == 1 && st.st_uid == geteuid() && openTemporary(FolderOf(target_), mode, ignored)) {
    way_ = Way::kRenamed;
    return Opened::kReady;
  }
  return openCopied(st, error);
}

OutputFile::Opened OutputFile::openNew(const std::string& path, std::string& error) {
  target_ = path;
  // umask can only be read by setting it, and the second call restores it. A umask of 022 gives
  // 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  if (!openTemporary(FolderOf(target_), 0666 & ~mask, error)) return Opened::kFailed;
  way_ = Way::kRenamed;
  return Opened::kReady;
}

OutputFile::Opened OutputFile::openCopied(const struct stat& st, std::string& error) {
  // O_NOFOLLOW and the inode check below ensure the descriptor is the file that open examined.
  targetFd_ = ::open(target_.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  struct stat opened {};
  if (targetFd_ < 0 || fstat(targetFd_, &opened) != 0) {
    error = Reason(errno);
    discard();
    return Opened::kFailed;
  }
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    error = "the file changed while it was opened";
    discard();
    return Opened::kFailed;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  std::string ignored;
  // Tries the target's folder, then TMPDIR (or /tmp when it is unset or empty), then /tmp. The
  // mode is 0600 because the file may sit in a shared folder.
  for (const std::string& folder : {FolderOf(target_), std::string(tmpdir != nullptr && *tmpdir ? tmpdir : "/tmp"),
                                    std::string("/tmp")})
    if (openTemporary(folder, S_IRUSR | S_IWUSR, ignored)) {
      way_ = Way::kCopied;
      return Opened::kReady;
    }
  // No room for a temporary file anywhere: the output is written in place as the run goes.
  if (ftruncate(targetFd_, 0) != 0) {
    error = Reason(errno);
    discard();
    return Opened::kFailed;
  }
  plain_ = std::make_unique<DescriptorBuffer>(targetFd_);
  stream_.rdbuf(plain_.get());
  way_ = Way::kInPlace;
  return Opened::kReady;
}

OutputFile::Opened OutputFile::openInPlace(const std::string& path, std::string& error) {
  targetFd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  if (targetFd_ < 0) {
    error = Reason(errno);
    return Opened::kFailed;
  }
  plain_ = std::make_unique<DescriptorBuffer>(targetFd_);
  stream_.rdbuf(plain_.get());
  way_ = Way::kInPlace;
  return Opened::kReady;
}

bool OutputFile::openTemporary(const std::string& folder, mode_t mode, std::string& error) {
  int fd = -1;
#ifdef O_TMPFILE
  // An O_TMPFILE file has no name, so it disappears on its own if the process dies before it is
  // named.
  fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
#endif
  if (fd < 0) {  // a file system without unnamed files: one named until the run ends
    std::string pattern = folder + "/.ruletab-XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
      error = Reason(errno);
      return false;
    }
    temporaryName_ = pattern;
    // Registered so the signal handler can unlink the named file on an interrupt.
    SetPendingTemporary(temporaryName_.c_str());
  }
  // fchmod is not reduced by the umask, so the file gets exactly `mode`, for example the old
  // file's 0640.
  fchmod(fd, mode);
  temporaryFd_ = fd;
  // Written in whole blocks past the page cache where that can be had.
  const int own = dup(fd);
  if (own >= 0) direct_ = DirectFileBuffer::Adopt(own);
  if (direct_ != nullptr) {
    stream_.rdbuf(direct_.get());
  } else {
    plain_ = std::make_unique<DescriptorBuffer>(temporaryFd_);
    stream_.rdbuf(plain_.get());
  }
  return true;
}

std::ostream* OutputFile::stream() { return way_ == Way::kNone ? nullptr : &stream_; }

bool OutputFile::flushStream(std::string& error) {
  stream_.flush();
  // The stream's state catches a failure overflow already signalled. The buffer's close or finish
  // supplies the errno, and EIO is used when none is known.
  bool written = static_cast<bool>(stream_);
  int writeError = 0;
  if (direct_ != nullptr) {
    written = direct_->close(writeError) && written;
    direct_.reset();
  } else if (plain_ != nullptr) {
    written = static_cast<DescriptorBuffer*>(plain_.get())->finish(writeError) && written;
    plain_.reset();
  }
  // With no buffer, a later write through stream_ fails instead of reaching the destroyed one.
  stream_.rdbuf(nullptr);
  if (!written) error = Reason(writeError != 0 ? writeError : EIO);
  return written;
}

bool OutputFile::finish(bool keep, std::string& error) {
  if (way_ == Way::kNone) return true;
  if (!flushStream(error)) {
    discard();
    return false;
  }
  bool done = true;
  // With keep false, discard drops a renamed or copied output's temporary and the old file stays
  // as it was. In-place output is already written and is synced either way.
  if (keep && way_ == Way::kRenamed) done = rename(error);
  else if (keep && way_ == Way::kCopied) done = copy(error);
  else if (way_ == Way::kInPlace) {
    struct stat st {};
    // Only regular files are synced, since a terminal or pipe may refuse fsync.
    if (fstat(targetFd_, &st) == 0 && S_ISREG(st.st_mode) && fsync(targetFd_) != 0) {
      error = Reason(errno);
      done = false;
    }
  }
  discard();
  return done;
}

bool OutputFile::rename(std::string& error) {
  // The contents are made durable before the name, so a crash after the rename cannot show the new
  // name with missing data.
  if (fsync(temporaryFd_) != 0) {
    error = Reason(errno);
    return false;
  }
  const std::string folder = FolderOf(target_);
  if (temporaryName_.empty()) {
    // A new output takes the unnamed file's name directly. linkat never replaces an existing name,
    // so a replacement first gets a unique name, such as ".ruletab-4321-0", then "-1" when that is
    // taken.
    if (!replaces_ && NameUnnamed(temporaryFd_, target_)) {
      SyncFolder(folder);
      return true;
    }
    // The output exists: a name of its own first, then the rename over it.
    for (unsigned attempt = 0; temporaryName_.empty(); ++attempt) {
      const std::string name = folder + "/.ruletab-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
      if (NameUnnamed(temporaryFd_, name)) {
        temporaryName_ = name;
        SetPendingTemporary(temporaryName_.c_str());
      } else if (errno != EEXIST || attempt > 100) {
        error = Reason(errno);
        return false;
      }
    }
  }
  if (std::rename(temporaryName_.c_str(), target_.c_str()) != 0) {
    error = Reason(errno);
    return false;
  }
  // After the rename that path is the output itself, so neither discard nor the signal handler may
  // remove it.
  temporaryName_.clear();
  SetPendingTemporary(nullptr);
  SyncFolder(folder);  // the new name, durable
  return true;
}

bool OutputFile::copy(std::string& error) {
  struct stat st {};
  // Descriptors made by dup share status flags, so any O_DIRECT set through the direct buffer's
  // copy is cleared here before CopyWhole's reads, which are not aligned for direct I/O.
  bool copied = fsync(temporaryFd_) == 0 && fstat(temporaryFd_, &st) == 0;
#ifdef O_DIRECT
  const int flags = copied ? fcntl(temporaryFd_, F_GETFL) : -1;
  copied = copied && flags >= 0 && fcntl(temporaryFd_, F_SETFL, flags & ~O_DIRECT) == 0;
#endif
  // From here until the sync, the output holds only part of the result.
  copied = copied && ftruncate(targetFd_, 0) == 0 && CopyWhole(temporaryFd_, targetFd_, st.st_size) &&
           fsync(targetFd_) == 0;
  // errno is that of the first step that failed.
  if (!copied) error = Reason(errno);
  return copied;
}

void OutputFile::discard() {
  // The output is being dropped, so the close's error is not reported.
  if (direct_ != nullptr) {
    int ignored = 0;
    direct_->close(ignored);
    direct_.reset();
  }
  plain_.reset();
  stream_.rdbuf(nullptr);
  if (temporaryFd_ >= 0) ::close(temporaryFd_);
  if (targetFd_ >= 0) ::close(targetFd_);
  temporaryFd_ = targetFd_ = -1;
  // Only a named temporary needs removing; an unnamed one vanishes with its descriptor.
  if (!temporaryName_.empty()) std::remove(temporaryName_.c_str());
  temporaryName_.clear();
  SetPendingTemporary(nullptr);
  way_ = Way::kNone;
}

void SetPendingTemporary(const char* path) {
  if (path == nullptr || std::strlen(path) >= sizeof pendingTemporary) {
    pendingTemporary[0] = '\0';
    return;
  }
  std::memcpy(pendingTemporary, path, std::strlen(path) + 1);
}

// An empty array means no temporary is pending.
const char* PendingTemporary() { return pendingTemporary[0] != '\0' ? pendingTemporary : nullptr; }

}  // namespace ruletab
