#include "cli/sql_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "cli/output_file.h"
#include "sql/sql.h"

namespace ruletab {

namespace {

bool ReadWhole(const std::string& name, std::string& text) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  text = std::move(buffer).str();
  return true;
}

// Writes every file beside its final name first; renames them only when all were written.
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

int SqlMain(std::string_view dialectName, const std::string& inputName, const std::string& dir,
            bool quiet, std::ostream& err) {
  const std::optional<SqlDialect> dialect = DialectNamed(dialectName);
  if (!dialect) {
    err << "ruletab: unknown SQL dialect '" << dialectName << "' (duckdb, postgres, sqlite)\n";
    return 2;
  }
  std::string input;
  struct stat st {};
  if (stat(inputName.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    err << "ruletab: cannot read input '" << inputName << "': " << std::strerror(EISDIR) << '\n';
    return 1;
  }
  if (!ReadWhole(inputName, input)) {
    err << "ruletab: cannot read input '" << inputName << "': " << std::strerror(errno) << '\n';
    return 1;
  }
  Diagnostics diag(err, inputName);
  diag.setQuiet(quiet);
  SqlFiles files;
  std::string error;
  if (!TranslateToSql(input, *dialect, diag, files, error)) {
    err << error;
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
  if (!WriteAll(dir, files, error)) {
    err << "ruletab: cannot write into '" << dir << "': " << error << '\n';
    return 1;
  }
  diag.summary();
  return 0;
}

}  // namespace ruletab
