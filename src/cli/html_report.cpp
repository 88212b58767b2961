/*
 * Builds one HTML page that carries the style, the drawing script and the plan document, then
 * writes it under a temporary name beside `path` and renames it over `path`, so a reader finds
 * either the old file or the whole new page. Escaped makes the title fit as element text, and
 * ScriptSafe keeps the JSON from closing its script element early.
 */
#include "cli/html_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cli/report_assets.h"

namespace ruletab {

namespace {

// Text for the inside of an HTML element.
std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

// JSON inside a <script> element: "</" would end the element early.
std::string ScriptSafe(std::string_view json) {
  std::string out;
  for (std::size_t i = 0; i < json.size(); ++i) {
    // Inside a JavaScript string "<\/" reads as "</", so "</script>" in a row value becomes
    // "<\/script>" and the page still holds the same data.
    if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/') out += "<\\";
    else out += json[i];
  }
  return out;
}

}  // namespace

bool WriteHtmlReport(const std::string& path, std::string_view inputName, std::string_view document,
                     std::string& error) {
  const std::string title = "ruletab: the plan of " + std::string(inputName);
  std::string page = "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                     Escaped(title) + "</title>\n<style>\n" + kPageStyle +
                     "\nbody { padding: 0 18px 18px; }\n</style>\n</head>\n<body>\n<header><h1>" +
                     Escaped(title) + "</h1></header>\n<div id=\"plan\"></div>\n<script>\n" + kPlanScript +
                     "\n</script>\n<script>\nconst doc = " + ScriptSafe(document) +
                     ";\nRuletabPlan.draw(doc, document.getElementById(\"plan\"));\n"
                     "document.body.dataset.ready = \"1\";\n</script>\n</body>\n</html>\n";
  // The process id keeps two runs that write the same report apart, so report.html from pid 4321
  // goes through report.html.ruletab-4321.
  const std::string temporary = path + ".ruletab-" + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << page;
    out.flush();
    if (!out) {
      error = std::strerror(errno);
      std::remove(temporary.c_str());
      return false;
    }
  }
  // The temporary sits in the same folder as `path`, so rename can replace `path` in one step.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace ruletab
