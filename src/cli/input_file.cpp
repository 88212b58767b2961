#include "cli/input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "base/progress.h"
#include "base/threads.h"

namespace ruletab {

namespace {

std::string Reason(int error) { return std::strerror(error); }

// Reads the rest of a file, from where `fd` stands (`size` bytes in the whole file when known,
// 0 otherwise); on failure returns false with errno set. The buffer is never filled with zeros
// first: the file's bytes are its first. A large file is read in `threads` consecutive shares
// at once, each share's pages made by its own thread, so that the kernel copies from its cache
// on every core.
bool ReadFile(int fd, std::size_t size, PodVector<char>& text, Progress& progress, unsigned threads) {
  const off_t start = size > 0 ? lseek(fd, 0, SEEK_CUR) : -1;
  if (start >= 0 && static_cast<std::size_t>(start) < size) {
    size -= static_cast<std::size_t>(start);
    text.reserve(size);
    char* const into = text.extend(size);
    constexpr std::size_t kPiece = std::size_t{1} << 24;
    const std::size_t shares = size < (std::size_t{1} << 23) ? 1 : std::max(threads, 1u);
    std::vector<std::size_t> got(shares, 0);
    std::vector<int> error(shares, 0);
    RunOnThreads(shares, [&](std::size_t t) {
      const std::size_t from = size * t / shares, to = size * (t + 1) / shares;
      // Pages made in one go cost the kernel far less than a fault for each.
      MakePages(into + from, to - from);
      while (from + got[t] < to) {
        const std::size_t at = from + got[t];
        const ssize_t n = pread(fd, into + at, std::min(to - at, kPiece), start + static_cast<off_t>(at));
        if (n == 0) break;
        if (n < 0) {
          if (errno == EINTR) continue;
          error[t] = errno;
          return;
        }
        got[t] += static_cast<std::size_t>(n);
        if (t == 0) progress.reading(got[0] * shares, size);
      }
    });
    // The bytes up to the first share that came short are the file's (it shrank meanwhile).
    std::size_t read = 0;
    for (std::size_t t = 0; t < shares; ++t) {
      if (error[t] != 0) {
        errno = error[t];
        return false;
      }
      read += got[t];
      if (size * t / shares + got[t] < size * (t + 1) / shares) break;
    }
    text.resize(read);
    if (read < size) return true;
    lseek(fd, start + static_cast<off_t>(size), SEEK_SET);
  }
  char buffer[1 << 16];  // what follows (a file that grew), or all of a pipe
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(buffer, buffer + got);
    progress.reading(text.size(), std::max(size, text.size()));
  }
}

// A regular input file of at least this many bytes is mapped in place rather than read: it may
// hold a table large enough to be paged (RunExtras::pagedTableBytes), whose text is then never
// copied at all.
constexpr std::size_t kMappedInputBytes = std::size_t{1} << 20;

// Reads INPUT ("-": standard input) into `text`, or maps it in place as `*mapped`; false after
// the message when it cannot. A regular file read whole stays open as `*kept` (-1 otherwise),
// so that its text can be read again.
bool ReadInput(const std::string& inputName, PodVector<char>& text, struct stat& inputStat,
               Progress& progress, std::ostream& err, int* kept, unsigned threads,
               std::unique_ptr<InputPages>* mapped) {
  *kept = -1;
  const bool standardInput = inputName == "-";
  int fd = standardInput ? STDIN_FILENO : open(inputName.c_str(), O_RDONLY);
  if (fd >= 0 && fstat(fd, &inputStat) == 0 && S_ISDIR(inputStat.st_mode)) {
    close(fd);
    fd = -1;
    errno = EISDIR;
  }
  const std::size_t size = S_ISREG(inputStat.st_mode) ? inputStat.st_size : 0;
  if (fd >= 0 && !standardInput && size >= kMappedInputBytes && lseek(fd, 0, SEEK_CUR) == 0 &&
      (*mapped = InputPages::Map(fd, inputStat, threads)) != nullptr)
    return true;
  const bool read = fd >= 0 && ReadFile(fd, size, text, progress, threads);
  const int error = errno;
  if (read && !standardInput && size > 0 && text.size() == size) *kept = fd;
  else if (fd >= 0 && !standardInput) close(fd);
  if (read) return true;
  progress.done();
  err << "ruletab: cannot read input '" << inputName << "': " << Reason(error) << '\n';
  return false;
}

}  // namespace

bool InputFile::read(const std::string& name, Progress& progress, std::ostream& err, unsigned threads) {
  int kept = -1;
  if (!ReadInput(name, bytes_, status_, progress, err, &kept, threads, &pages_)) return false;
  text_ = pages_ != nullptr ? pages_->text() : std::string_view(bytes_.data(), bytes_.size());
  if (kept >= 0) pages_ = std::make_unique<InputPages>(text_, kept, status_);
  return true;
}

bool InputFile::isFile(const std::string& outputName) const {
  const struct stat& inputStat = status_;
  struct stat outputStat {};
  return outputName != "-" && stat(outputName.c_str(), &outputStat) == 0 &&
         S_ISREG(inputStat.st_mode) && outputStat.st_dev == inputStat.st_dev &&
         outputStat.st_ino == inputStat.st_ino;
}

}  // namespace ruletab
