// --explain=html REPORT: the plan of a run as one HTML file that any browser opens offline, with
// the same pictures as the playground's Plan tab (web/plan.js, carried inline).
//
// The run gives the plan as the JSON document of --explain=json; WriteHtmlReport puts it,
// the drawing script and the style into the file. The report is written as a whole or not at
// all: a temporary file beside it, renamed over it.
#ifndef RULETAB_CLI_HTML_REPORT_H_
#define RULETAB_CLI_HTML_REPORT_H_

#include <string>
#include <string_view>

namespace ruletab {

// Writes the report for `document` (the --explain=json text) of the run of `inputName` to
// `path`; false with `error` when it cannot be written.
bool WriteHtmlReport(const std::string& path, std::string_view inputName, std::string_view document,
                     std::string& error);

}  // namespace ruletab

#endif  // RULETAB_CLI_HTML_REPORT_H_
