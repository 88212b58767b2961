#include "cli/sql_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "cli/output_file.h"
#include "engine/engine.h"
#include "front/program.h"
#include "sql/sql.h"

namespace ruletab {

namespace {

// Reads all of standard input, or of the file `name`.
bool ReadWhole(const std::string& name, std::string& text) {
  if (name == "-") {
    std::ostringstream buffer;
    buffer << std::cin.rdbuf();
    text = std::move(buffer).str();
    return !std::cin.bad();
  }
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  text = std::move(buffer).str();
  return true;
}

// The names a job consists of: script.sql, output.txt, text.csv and t1.csv, t2.csv, ...
bool JobFileName(const std::string& name) {
  if (name == "script.sql" || name == "output.txt" || name == "text.csv") return true;
  if (name.size() < 6 || name[0] != 't' || name.compare(name.size() - 4, 4, ".csv") != 0) return false;
  const std::string digits = name.substr(1, name.size() - 5);
  return digits.find_first_not_of("0123456789") == std::string::npos && digits[0] != '0';
}

// Removes the files of an earlier job from `dir` (those `keep` does not name, and output.txt
// and script.sql always); whether any was there.
bool RemoveEarlierJob(const std::string& dir, const SqlFiles* keep) {
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(folder))
    if (JobFileName(entry->d_name)) names.emplace_back(entry->d_name);
  closedir(folder);
  bool removed = false;
  for (const std::string& name : names) {
    const bool kept = keep != nullptr && name != "script.sql" &&
                      std::any_of(keep->files.begin(), keep->files.end(),
                                  [&](const auto& file) { return file.first == name; });
    if (!kept && unlink((dir + "/" + name).c_str()) == 0) removed = true;
  }
  return removed;
}

// Gives the warnings of a run: the engine evaluates the program (as --fixpoint when asked),
// writing no output. A rule whose rows do not fit in memory ends the warnings that need rows,
// with a note; the job does not need them. Returns the number of warnings.
int RunWarnings(const Options& options, const std::string& input, std::ostream& err) {
  std::ostringstream messages;  // the run's standard error, shown once it has ended
  Diagnostics diag(messages, options.files[0]);
  diag.setQuiet(options.quiet);
  RunExtras extras;
  extras.fixpoint = options.fixpoint;
  extras.naiveFixpoint = options.naive;
  extras.parallelism.threads = Threads(options);
  extras.consoleDiscarded = true;
  std::ostream discarded(nullptr);
  bool fitted = true;
  try {
    fitted = Run(input, nullptr, discarded, diag, extras) == 0;
  } catch (const std::bad_alloc&) {
    fitted = false;
  }
  std::string text = messages.str();
  messages.str("");
  if (!fitted) {  // the run's own message points to --sql; this is --sql
    const std::size_t at = text.find(kOutOfMemoryInRule);
    const std::size_t start = at == std::string::npos ? text.size() : text.rfind('\n', at) + 1;
    const std::size_t end = at == std::string::npos ? text.size() : text.find('\n', at);
    const std::string where = at == std::string::npos ? "ruletab" : text.substr(start, at - start);
    const std::string rule = at == std::string::npos ? "" : " (rule '" + text.substr(at + kOutOfMemoryInRule.size(), end - at - kOutOfMemoryInRule.size() - 1) + "')";
    text.erase(start);
    if (!options.quiet) text += where + ": note: the rows do not fit in memory" + rule +
            ", so the warnings that need them end here; the job does not need them\n";
  }
  err << text;
  diag.summary();
  err << messages.str();
  return diag.count();
}

// Writes every file beside its final name first; renames them only when all were written,
// script.sql last (it comes last in `files`). A failure removes what was renamed already.
bool WriteAll(const std::string& dir, const SqlFiles& files, std::string& error) {
  std::vector<std::string> temporary;
  auto discard = [&] {
    for (const std::string& name : temporary) std::remove(name.c_str());
  };
  for (const auto& [name, contents] : files.files) {
    std::string path = dir + "/.ruletab-" + name + "-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) {
      error = std::strerror(errno);
      discard();
      return false;
    }
    temporary.push_back(path);
    fchmod(fd, 0644);
    std::size_t done = 0;
    while (done < contents.size()) {
      const ssize_t put = ::write(fd, contents.data() + done, contents.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        error = std::strerror(errno);
        close(fd);
        discard();
        return false;
      }
      done += static_cast<std::size_t>(put);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
      error = std::strerror(errno);
      close(fd);
      discard();
      return false;
    }
  }
  for (std::size_t i = 0; i < files.files.size(); ++i)
    if (std::rename(temporary[i].c_str(), (dir + "/" + files.files[i].first).c_str()) != 0) {
      error = std::strerror(errno);
      discard();
      for (std::size_t k = 0; k < i; ++k) std::remove((dir + "/" + files.files[k].first).c_str());
      return false;
    }
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // the new names, durable
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return true;
}

}  // namespace

int SqlMain(const Options& options, std::ostream& err) {
  const std::string& inputName = options.files[0];
  const std::string& dir = options.files[1];
  const std::optional<SqlDialect> dialect = DialectNamed(*options.sql);
  if (!dialect) {
    err << "ruletab: --sql takes duckdb, postgres or sqlite, not '" << *options.sql << "'\n";
    return 2;
  }
  if (options.explain != ExplainMode::kNone) {
    err << "ruletab: --explain shows how a run evaluates the rules, and --sql evaluates none; "
           "leave out one of them\n";
    return 2;
  }
  if (dir == "-") {
    err << "ruletab: --sql writes a folder of files, and '-' (standard output) cannot be one; "
           "name a folder\n";
    return 2;
  }
  std::string input;
  struct stat st {};
  if (inputName != "-" && stat(inputName.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    err << "ruletab: cannot read input '" << inputName << "': " << std::strerror(EISDIR) << '\n';
    return 1;
  }
  if (!ReadWhole(inputName, input)) {
    err << "ruletab: cannot read input '" << inputName << "': " << std::strerror(errno) << '\n';
    return 1;
  }
  const int warnings = RunWarnings(options, input, err);
  // The warnings are the run's: the translation's own (those that need no rows) go nowhere.
  Diagnostics silent(err, inputName);
  silent.setSink([](const Warning&) {});
  SqlFiles files;
  std::string error;
  if (!TranslateToSql(input, *dialect, silent, files, error, SqlOptions{options.fixpoint})) {
    err << error;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && RemoveEarlierJob(dir, nullptr))
      err << "ruletab: the earlier job in '" << dir << "' was removed (its script.sql, output.txt "
             "and data files): it was not this input's\n";
    return 1;
  }
  if (const std::string refusal = PlantedLinkRefusal(dir); !refusal.empty()) {
    err << "ruletab: cannot write into '" << dir << "': " << refusal << '\n';
    return 1;
  }
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    err << "ruletab: cannot create folder '" << dir << "': " << std::strerror(errno) << '\n';
    return 1;
  }
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    err << "ruletab: '" << dir << "' is not a folder\n";
    return 1;
  }
  RemoveEarlierJob(dir, &files);
  if (!WriteAll(dir, files, error)) {
    err << "ruletab: cannot write into '" << dir << "': " << error << '\n';
    return 1;
  }
  return options.strict && warnings > 0 ? 3 : 0;
}

}  // namespace ruletab
