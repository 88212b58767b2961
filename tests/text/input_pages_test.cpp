// The input file's pages: let go and read again, mapped in place, and a file that changes.
#include "text/input_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "support/run_both.h"

namespace ruletab {
namespace {

// Pages let go read as zeros (or, mapped, as the file) until their bytes are read again from
// the file; pieces read again, and the text brought back in place, are the bytes read first.
TEST(InputPages, ReadsAgainWhatItLetGo) {
  std::string content;
  for (int i = 0; content.size() < 5 * 4096 + 100; ++i) content += "row" + std::to_string(i) + ",x\n";
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "read");
    const testing::InputInFile input(content, mapped);
    EXPECT_EQ(input.pages()->inPlace(), mapped);
    const std::string_view text = input.text();
    const TextPages& pages = *input.pages();
    pages.letGo(text);
    HeldText scratch;
    for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{8192}, text.size() - 1})
      for (std::size_t bytes : {std::size_t{1}, std::size_t{4097}, text.size()}) {
        const std::size_t n = std::min(bytes, text.size() - from);
        EXPECT_EQ(pages.readAgain(text.substr(from, n), scratch), content.substr(from, n)) << from << ' ' << n;
      }
    pages.bringBack(text.substr(10, 3 * 4096));
    EXPECT_EQ(text.substr(10, 3 * 4096), content.substr(10, 3 * 4096));
    pages.bringBack(text);
    EXPECT_EQ(text, content);
  }
}

// A file mapped in place: what the run kept of it stays as it was when the file is written
// over and shrinks; a page past the end of the file that it did not keep reads as zeros instead
// of ending the process with a bus error; and every check after that says the file changed.
TEST(InputPages, MappedFileWrittenOverAndShrunk) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  char path[] = "/tmp/ruletab-mapped-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content(6 * page, ' ');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  std::unique_ptr<InputPages> pages = InputPages::Map(fd, st, 2);
  ASSERT_NE(pages, nullptr);
  const std::string_view text = pages->text();
  ASSERT_EQ(text, content);
  pages->keep(text.substr(page + 10, page));  // the second and third pages
  HeldText held;
  EXPECT_EQ(pages->readAgain(text.substr(4 * page, 5), held), content.substr(4 * page, 5));
  pages->check();
  const int writer = open(path, O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string other(content.size(), 'z');
  ASSERT_EQ(pwrite(writer, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
  ASSERT_EQ(ftruncate(writer, static_cast<off_t>(page)), 0);
  close(writer);
  EXPECT_EQ(text.substr(page, 2 * page), content.substr(page, 2 * page));
  EXPECT_EQ(text.substr(0, page), other.substr(0, page));  // never kept: the file's
  EXPECT_EQ(text[5 * page], '\0');
  EXPECT_THROW(pages->check(), InputChanged);
  EXPECT_THROW(pages->readAgain(text.substr(4 * page, 5), held), InputChanged);
  EXPECT_THROW(pages->keep(text.substr(3 * page, 5)), InputChanged);
  unlink(path);
}

// A file that changed since it was read is not read again: its bytes may no longer be the
// ones the run has kept of it.
TEST(InputPages, RefusesAFileThatChanged) {
  char path[] = "/tmp/ruletab-changed-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "p(A)\n1\n2\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  InputPages pages(text, fd, st);
  HeldText scratch;
  EXPECT_EQ(pages.readAgain(std::string_view(text).substr(5, 2), scratch), "1\n");
  const int writer = open(path, O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "3\n", 2), 2);
  close(writer);
  EXPECT_THROW(pages.readAgain(std::string_view(text).substr(5, 2), scratch), InputChanged);
  EXPECT_THROW(pages.bringBack(text), InputChanged);
  ASSERT_EQ(truncate(path, 3), 0);
  EXPECT_THROW(pages.readAgain(std::string_view(text).substr(5, 2), scratch), InputChanged);
  unlink(path);
}

// An overwrite of the same size whose writer then puts the modification time back is still
// seen, by the change time, which no writer can put back: in a file read into memory and read
// again, and in one mapped in place.
TEST(InputPages, RefusesAnOverwriteWithItsModificationTimePutBack) {
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "read");
    char path[] = "/tmp/ruletab-touched-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string content = "p(A)\n1\n2\n";
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    std::unique_ptr<InputPages> pages =
        mapped ? InputPages::Map(fd, st, 1) : std::make_unique<InputPages>(content, fd, st);
    ASSERT_NE(pages, nullptr);
    const std::string_view text = mapped ? pages->text() : std::string_view(content);
    HeldText held;
    EXPECT_EQ(pages->readAgain(text.substr(5, 2), held), "1\n");
    // The clock the system stamps files with moves past the change time the run saw, as it
    // does between any two writes but the quickest ones.
    timespec now {};
    do ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
    while (now.tv_sec < st.st_ctim.tv_sec ||
           (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));
    const int writer = open(path, O_WRONLY);
    ASSERT_GE(writer, 0);
    const std::string other = "p(A)\n7\n2\n";
    ASSERT_EQ(pwrite(writer, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
    close(writer);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path, times, 0), 0);
    struct stat after {};
    ASSERT_EQ(stat(path, &after), 0);
    ASSERT_EQ(after.st_size, st.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    EXPECT_THROW(pages->readAgain(text.substr(5, 2), held), InputChanged);
    if (mapped) {
      EXPECT_THROW(pages->check(), InputChanged);
    }
    unlink(path);
  }
}

}  // namespace
}  // namespace ruletab
