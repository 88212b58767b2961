#include "cli/cli.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>

#include "base/diagnostics.h"
#include "cli/html_report.h"
#include "cli/input_file.h"
#include "cli/options.h"
#include "cli/output_file.h"
#include "cli/sql_job.h"
#include "engine/engine.h"
#include "front/program.h"
#include "term/status_line.h"
#include "why/why.h"

namespace ruletab {

namespace {

std::string Reason(int error) { return std::strerror(error); }

// Whether standard output is a pipe whose reader has gone (`ruletab in out | head`): what
// could not be written there was not wanted.
bool StandardOutputReaderGone() {
  struct stat st {};
  if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

// Where standard output goes under --no-echo: everything written is taken and dropped, so the
// stream stays good and the end-of-run check finds nothing to report.
class Discard : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// What the options alone decide: unknown options, help, version, too few file names, and
// --sql, which writes its job instead of running. The exit status when they decide; -1 when the
// run goes on.
int WithoutRun(const Options& options, std::ostream& console, std::ostream& err) {
  if (!options.unknown.empty()) {
    err << "ruletab: unknown option '" << options.unknown << "'\n" << kUsage << kUsageMore;
    return 2;
  }
  if (!options.problem.empty()) {
    err << "ruletab: " << options.problem << '\n' << kUsage << kUsageMore;
    return 2;
  }
  if (options.help) {
    console << kUsage << kHelp;
    return 0;
  }
  if (options.version) {
    console << "ruletab " << RULETAB_VERSION << '\n';
    return 0;
  }
  if (options.files.size() < 2) {
    console << "Nem adtal meg eleg parametert\n";
    err << kUsage << kUsageMore;
    return 2;
  }
  if (!options.echo && options.files[1] == "-") {
    err << "ruletab: --no-echo with OUTPUT '-' would write the result nowhere\n" << kUsage << kUsageMore;
    return 2;
  }
  if (!options.quiet)
    for (const std::string& arg : options.ignored)
      err << "ruletab: warning: '" << arg << "' after OUTPUT is ignored; options go before INPUT\n";
  if (options.sql && !(options.why.empty() && options.whyNot.empty())) {
    err << "ruletab: --why and --why-not answer about a run, and --sql runs nothing\n" << kUsage << kUsageMore;
    return 2;
  }
  if (!options.sql) return -1;
  try {
    return SqlMain(options, err);
  } catch (const std::bad_alloc&) {
    err << "ruletab: out of memory writing the SQL job for '" << options.files[0] << "' into '"
        << options.files[1] << "'\n";
    return 1;
  }
}

// Reads INPUT; false after the message when it cannot be read or is OUTPUT itself.
bool ReadInputFile(const Options& options, InputFile& input, StatusLine& progress, std::ostream& err) {
  const std::string& inputName = options.files[0];
  const std::string& outputName = options.files[1];
  try {
    if (!input.read(inputName, progress, err, Threads(options))) return false;
  } catch (const std::bad_alloc&) {
    progress.done();
    err << "ruletab: out of memory reading '" << inputName << "'\n";
    return false;
  }
  if (input.isFile(outputName)) {
    err << "ruletab: input '" << inputName << "' and output '" << outputName
        << "' are the same file; refusing to overwrite the input\n";
    return false;
  }
  return true;
}

// Prepares OUTPUT ("-": none); the exit status so far (0, or 1 when the result can go to
// standard output only), or -1 when nothing may be written at all.
int OpenOutputFile(const std::string& outputName, bool echo, OutputFile& file, std::ostream& err) {
  if (outputName == "-") return 0;
  std::string error;
  switch (file.open(outputName, error)) {
    case OutputFile::Opened::kReady:
      return 0;
    case OutputFile::Opened::kRefused:
      err << "ruletab: cannot write output '" << outputName << "': " << error << '\n';
      return -1;
    case OutputFile::Opened::kFailed:
      break;
  }
  if (!echo) {  // --no-echo: there is nowhere else for the result to go
    err << "ruletab: cannot write output '" << outputName << "': " << error << '\n';
    return -1;
  }
  err << "ruletab: cannot write output '" << outputName << "': " << error
      << "; the result goes to standard output only\n";
  return 1;
}

RunExtras ExtrasOf(const Options& options, const InputFile& input, const OutputFile& file,
                   StatusLine& progress, std::ostream& err, std::ostream& report, bool consoleDiscarded) {
  RunExtras extras;
  extras.explain = options.report.empty() ? &err : &report;
  extras.explainMode = options.report.empty() ? options.explain : ExplainMode::kJson;
  extras.progress = &progress;
  extras.literal = options.literal;
  extras.fixpoint = options.fixpoint;
  extras.naiveFixpoint = options.naive;
  extras.parallelism.threads = Threads(options);
  extras.pages = input.pages();
  extras.writeAhead = file.aside() && extras.parallelism.threads > 1;
  extras.consoleDiscarded = consoleDiscarded;
  return extras;
}

// Runs the engine; its status, or 1 after the message when the input changed under the run or
// memory ran out outside any rule.
int Evaluate(const InputFile& input, OutputFile& file, std::ostream& console, Diagnostics& diag,
             const RunExtras& extras, StatusLine& progress, std::ostream& err) {
  try {
    const int ran = Run(input.text(), file.stream(), console, diag, extras);
    if (input.pages() != nullptr) input.pages()->check();  // what was read in place is what the run read
    return ran;
  } catch (const InputChanged& changed) {
    progress.done();
    err << "ruletab: input '" << diag.inputName() << "': " << changed.what() << '\n';
  } catch (const std::bad_alloc&) {  // out of memory outside a rule: reading tables, writing
    progress.done();
    err << "ruletab: out of memory reading the tables of '" << diag.inputName()
        << "' or writing the result\n" << kOutOfMemoryHint;
  }
  return 1;
}

// Puts the result in place (or keeps the previous output after a failed run) and checks that
// standard output took everything; the exit status with what they add.
int Complete(int status, int run, const std::string& outputName, OutputFile& file,
             std::ostream& console, std::ostream& err) {
  std::string error;
  if (file.stream() != nullptr && !file.finish(run == 0, error)) {
    err << "ruletab: cannot write output '" << outputName << "': " << error << '\n';
    status = 1;
  }
  console.flush();
  if (!console && !StandardOutputReaderGone()) {
    err << "ruletab: cannot write standard output: " << Reason(errno) << '\n';
    status = 1;
  }
  return status;
}

// The answers of --why and --why-not, made before the run so that a row that does not read
// stops it before anything is written. 0; or, after the message, 2 when a row does not read and
// 1 when what the answers need does not fit in memory (nothing is written either).
int AnswerWhy(const Options& options, const InputFile& input, std::string& answers, std::ostream& err) {
  const std::vector<RowQuestion> questions = Questions(options.why, options.whyNot);
  if (questions.empty()) return 0;
  std::string error;
  try {
    if (AnswerQuestions(input.text(), options.fixpoint, questions, options.json, options.files[0], answers, error))
      return 0;
  } catch (const std::bad_alloc&) {
    err << "ruletab: out of memory finding the answers to --why and --why-not (every row with the rows "
           "it came from, every binding of the scans that lose a row); nothing was written, and a run "
           "without them needs less\n";
    return 1;
  }
  err << "ruletab: " << error << '\n';
  return 2;
}

// The run proper, once the options have left something to evaluate.
int EvaluateInput(const Options& options, std::ostream& console, std::ostream& err,
                  bool errIsTerminal, bool consoleDiscarded) {
  const std::string& inputName = options.files[0];
  const std::string& outputName = options.files[1];
  StatusLine progress(err, errIsTerminal);
  InputFile input;
  if (!ReadInputFile(options, input, progress, err)) return 1;
  std::string answers;
  if (const int answered = AnswerWhy(options, input, answers, err); answered != 0) return answered;
  OutputFile file;
  int status = OpenOutputFile(outputName, options.echo, file, err);
  if (status < 0) return 1;

  Diagnostics diag(err, inputName);
  diag.setQuiet(options.quiet);
  diag.setColor(errIsTerminal && std::getenv("NO_COLOR") == nullptr);
  std::ostringstream report;  // --explain=html: the plan's document, for the report
  const RunExtras extras = ExtrasOf(options, input, file, progress, err, report, consoleDiscarded);
  const int run = Evaluate(input, file, console, diag, extras, progress, err);
  status = Complete(std::max(status, run), run, outputName, file, console, err);
  if (!options.report.empty() && run == 0) {
    std::string error;
    if (!WriteHtmlReport(options.report, inputName, report.str(), error)) {
      err << "ruletab: cannot write the report '" << options.report << "': " << error << '\n';
      status = std::max(status, 1);
    }
  }
  if (run == 0) err << answers;
  diag.summary();
  if (options.strict && status == 0 && diag.count() > 0) status = 3;
  return status;
}

}  // namespace

bool PauseWanted(int argc, const char* const* argv) { return ParseOptions(argc, argv).pause; }

int Main(int argc, const char* const* argv, std::ostream& console, std::ostream& err,
         bool errIsTerminal, bool consoleDiscarded) {
  const Options options = ParseOptions(argc, argv);
  if (const int decided = WithoutRun(options, console, err); decided >= 0) return decided;
  Discard dropped;
  std::ostream silent(&dropped);
  if (!options.echo) return EvaluateInput(options, silent, err, errIsTerminal, true);
  return EvaluateInput(options, console, err, errIsTerminal, consoleDiscarded);
}

}  // namespace ruletab
