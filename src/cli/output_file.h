// The output file, made so that a run that fails or is interrupted leaves the previous output
// as it was, and so that a symbolic link another user planted is not followed.
//
// Every run writes its whole result to a temporary file first. Only a run that succeeds puts it
// in place, in one of two ways:
//
//   renamed  The temporary file takes the output's name: it is created unnamed (O_TMPFILE) in
//            the output's folder, synced, given a name (linkat) and renamed over the output;
//            then the folder is synced. An interruption at any moment leaves either the old file
//            or the new one, and nothing else (a killed run leaves no file behind where the file
//            system makes unnamed files; elsewhere the temporary file is named .ruletab-XXXXXX).
//   copied   Where a rename would change which file the output is, or is not permitted (a file
//            with other hard links, a file of another owner, a folder we may not create in),
//            the synced temporary file is copied into the output at the end: truncate, write,
//            sync. Only that copy can be interrupted.
//
// A symbolic link is followed by hand, link after link, and the file it ends at is the output,
// renamed over in the target's own folder, so the link stays a link. A link in a sticky,
// world-writable folder whose owner is neither the running user nor the folder's owner is
// refused (the rule the kernel's protected_symlinks applies): such a link may have been planted
// to make the run overwrite, or create, a file of the user's choosing elsewhere.
//
// Anything that is not a regular file (a terminal, a pipe, /dev/null), and standard output
// itself, is written in place as the run goes, with nothing to keep.
#ifndef RULETAB_OUTPUT_FILE_H_
#define RULETAB_OUTPUT_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace ruletab {

class DirectFileBuffer;

// Why a path may not be written: empty where it may. Follows the links of `path`'s last
// component one by one and refuses the first planted one (see above).
std::string PlantedLinkRefusal(const std::string& path);

class OutputFile {
 public:
  enum class Opened {
    kReady,    // stream() takes the output
    kFailed,   // it cannot be written; `error` says why
    kRefused,  // a planted link; `error` names it and its owner, and nothing may be written
  };
  // How the result reaches the output (see above); for tests and the README's account.
  enum class Way { kNone, kRenamed, kCopied, kInPlace };

  OutputFile();
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  Opened open(const std::string& name, std::string& error);
  // Where the result goes while the run writes it; null when open() did not succeed.
  std::ostream* stream();
  // Whether the result goes to a file of its own, apart from standard output.
  bool aside() const { return way_ == Way::kRenamed || way_ == Way::kCopied; }
  Way way() const { return way_; }
  // Completes the output; with `keep` false (a failed run) the previous output stays. False,
  // with the reason in `error`, when the result could not be written or put in place.
  bool finish(bool keep, std::string& error);

 private:
  // A file that does not exist yet, at `path` (where the last link points, if any).
  Opened openNew(const std::string& path, std::string& error);
  // target_, which a rename may not replace (`st` its status): the result is copied in.
  Opened openCopied(const struct stat& st, std::string& error);
  // Anything that is not a regular file, and standard output: written as the run goes.
  Opened openInPlace(const std::string& path, std::string& error);
  bool openTemporary(const std::string& folder, mode_t mode, std::string& error);
  bool flushStream(std::string& error);
  bool rename(std::string& error);
  bool copy(std::string& error);
  void discard();

  Way way_ = Way::kNone;
  std::string target_;            // the file the result ends in (links resolved)
  bool replaces_ = false;         // target_ existed when the run began
  int targetFd_ = -1;             // kCopied: the output, opened without truncating it
  int temporaryFd_ = -1;          // the result being written (kRenamed, kCopied)
  std::string temporaryName_;     // where the temporary file has a name, while it has one
  std::unique_ptr<DirectFileBuffer> direct_;  // the temporary file's blocks, written directly
  std::unique_ptr<std::streambuf> plain_;     // or through the page cache
  std::ostream stream_{nullptr};              // over one of the two
};

// The temporary output file of the run in progress that has a name, or null: a signal handler
// removes it when the run is interrupted.
void SetPendingTemporary(const char* path);
const char* PendingTemporary();

}  // namespace ruletab

#endif  // RULETAB_OUTPUT_FILE_H_
