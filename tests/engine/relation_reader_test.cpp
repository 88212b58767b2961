#include "engine/relation_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/diagnostics.h"
#include "engine/relation.h"
#include "text/lines.h"
#include "text/table_text.h"

namespace ruletab {
namespace {

// Plain lines of a table are checked many at a time, and those of a table that needs ids are
// interned on threads; what is read, what is warned and where reading stops must be what
// reading them one by one gives.
TEST(ReadRelation, ReadsLinesOfTextAsOneByOne) {
  struct Read {
    std::string warnings;
    std::size_t rows = 0;
    std::string_view verbatim;
    std::vector<std::vector<Id>> columns;
    int lineAfter = 0;
    std::size_t offsetAfter = 0;
  };
  ValueStore store;
  // What reading `text` with `body` gives, its warnings and where it stopped.
  auto readWith = [&](const std::string& text, auto body) {
    std::ostringstream err;
    Diagnostics diag(err, "in.txt");
    LineReader in(text, &diag);
    std::string name;
    std::vector<std::string> columns;
    Read r = body(in, name, columns);
    r.warnings = err.str();
    r.lineAfter = in.lineNumber();
    r.offsetAfter = in.offset();
    return r;
  };
  auto read = [&](const std::string& text, bool ids, Parallelism parallelism) {
    return readWith(text, [&](LineReader& in, std::string& name, std::vector<std::string>& columns) {
      Relation relation;
      ReadRelation(in, store, name, columns, relation, [&](std::string_view) { return ids; }, parallelism);
      Read r{{}, relation.rows, relation.verbatim, {}, 0, 0};
      if (relation.textOnly) Materialise(relation, store);
      r.columns = relation.columns;
      return r;
    });
  };
  // Each row as the line reader cuts it, its values interned one at a time.
  auto oneByOne = [&](const std::string& text) {
    return readWith(text, [&](LineReader& in, std::string& name, std::vector<std::string>& columns) {
      Read r;
      ReadBlock(in, name, columns, [&](const std::vector<std::string_view>& fields) {
        r.columns.resize(fields.size());
        for (std::size_t j = 0; j < fields.size(); ++j) r.columns[j].push_back(store.intern(fields[j]));
        ++r.rows;
      });
      r.columns.resize(columns.size());
      return r;
    });
  };
  auto same = [&](const std::string& text, const std::string& label) {
    const Read reference = oneByOne(text);
    const Read verbatim = read(text, true, {});
    for (bool ids : {false, true})
      for (Parallelism parallelism : {Parallelism{1, 1 << 15, 1 << 22}, Parallelism{3, 1, 7}, Parallelism{2, 1, 64}}) {
        const Read r = read(text, ids, parallelism);
        EXPECT_EQ(r.warnings, reference.warnings) << label;
        EXPECT_EQ(r.rows, reference.rows) << label;
        EXPECT_EQ(r.verbatim.data(), verbatim.verbatim.data()) << label;
        EXPECT_EQ(r.verbatim.size(), verbatim.verbatim.size()) << label;
        EXPECT_EQ(r.columns, reference.columns) << label;
        EXPECT_EQ(r.lineAfter, reference.lineAfter) << label;
        EXPECT_EQ(r.offsetAfter, reference.offsetAfter) << label;
      }
  };
  const std::string x63(63, 'x');
  const std::pair<const char*, std::string> cases[] = {
      {"plain, then another table", "t(A,B)\na,b\nc,d\ne,f\n\nu(X)\nx\n"},
      {"a blank after a separating comma", "t(A,B)\na,b\nc,d\ne, f\ng,h\n\n"},
      {"a blank after a comma in the last value", "t(A,B)\na,b\nc,d, e\n\n"},
      {"a line short of values", "t(A,B,C)\na,b,c\nd,e,f\ng,h\ni,j,k\n\n"},
      {"a carriage return before a line feed", "t(A,B)\na,b\nc,d\r\ne,f\n\n"},
      {"a carriage return inside a value", "t(A,B)\na,b\nc\rx,d\n\n"},
      {"an empty line with a carriage return", "t(A,B)\na,b\nc,d\n\r\nu(X)\nx\n"},
      {"the input's end without a line feed", "t(A,B)\na,b\nc,d"},
      {"the input's end after a line feed", "t(A,B)\na,b\nc,d\n"},
      {"a single row", "t(A,B)\na,b\n\nu(X)\nx\n"},
      {"a blank 64 bytes on", "t(A,B)\na,b\n" + x63 + ", y\nz,z\n\n"},
      {"a separator 64 bytes on", "t(A,B)\na,b\n" + x63 + ",y\n" + x63 + "z,\n\n"},
      {"a line feed 64 bytes on", "t(A,B)\na,b\n" + x63 + "\nz,z\n\n"},
      {"a carriage return at 63 bytes", "t(A,B)\na,b\nz," + std::string(61, 'x') + "\r\nz,z\n\n"},
      {"an empty line 64 bytes on", "t(A,B)\na,b\nz," + std::string(61, 'x') + "\n\nu(X)\nx\n"},
      {"one column, an empty line 64 bytes on", "t(A)\na\n" + x63 + "\n\nu(X)\nx\n"},
      {"one column, the input's end", "t(A)\na\nb\n"},
      {"a blank before a separating comma", "t(A,B)\na,b\nc,d\ne ,f\ng,h\n\n"},
      {"a blank at the end of a line", "t(A,B)\na,b\nc,d\ne,f \ng,h\n\n"},
      {"a blank before a comma in the last value", "t(A,B)\na,b\nc,d ,e\n\n"},
      {"one column, a blank at the end of a line", "t(A)\na\nb \nc\n\n"},
      {"a blank at 63 bytes before a line feed", "t(A,B)\na,b\nz," + std::string(60, 'x') + " \nz,z\n\n"},
      {"a blank at 63 bytes before a comma", "t(A,B)\na,b\n" + std::string(62, 'x') + " ,y\nz,z\n\n"},
      {"a row of tabs", "t(A,B)\na,b\nc\td\ne\tf\n\n"},
      {"the next header without an empty line", "t(A,B)\na,b\nu(X)\nx\n\n"},
  };
  for (const auto& [label, text] : cases) same(text, label);
  // Many rounds of values that come back from one round to the next, into a store that has
  // none of them: threads look a round's values up while the one before is interned.
  {
    std::mt19937 values(11);
    std::string text = "t(A,B)\n";
    for (int line = 0; line < 60000; ++line)
      text += "v" + std::to_string(values() % 40000) + ",v" + std::to_string(values() % 40000) + "\n";
    auto readInto = [&](ValueStore& into, Parallelism parallelism) {
      LineReader in(text);
      std::string name;
      std::vector<std::string> columns;
      Relation relation;
      ReadRelation(in, into, name, columns, relation, [](std::string_view) { return true; }, parallelism);
      return relation.columns;
    };
    ValueStore one;
    const std::vector<std::vector<Id>> reference = readInto(one, Parallelism{1, 1 << 15, 1 << 22});
    for (Parallelism parallelism : {Parallelism{2, 1, 1 << 16}, Parallelism{3, 1, 1 << 14}}) {
      ValueStore fresh;
      EXPECT_TRUE(readInto(fresh, parallelism) == reference) << "values that come back, " << parallelism.threads << " threads";
      EXPECT_EQ(fresh.size(), one.size());
    }
  }
  // Lines of a few bytes from a small alphabet: every kind of line, at every offset.
  std::mt19937 rng(7);
  const char alphabet[] = {'a', 'a', 'a', 'b', ',', ',', ' ', '\r', '\n', '\n'};
  for (int seed = 0; seed < 300; ++seed) {
    std::string text = seed % 3 == 0 ? "t(A)\n" : seed % 3 == 1 ? "t(A,B)\n" : "t(A,B,C)\n";
    text += "a,b,c\n";
    const std::size_t bytes = rng() % 400;
    for (std::size_t i = 0; i < bytes; ++i) text += alphabet[rng() % (rng() % 4 == 0 ? 10 : 5)];
    if (rng() % 2 == 0) text += "\n\nu(X)\nx\n";
    same(text, "seed " + std::to_string(seed));
  }
  // Long runs of plain lines, many 64 bytes at a stretch with nothing but fields and line ends,
  // and now and then a line that is not plain or has a comma or blank in its last value.
  for (int seed = 0; seed < 200; ++seed) {
    const std::size_t width = 1 + seed % 3;
    std::string text = width == 1 ? "t(A)\n" : width == 2 ? "t(A,B)\n" : "t(A,B,C)\n";
    const unsigned rare = 20 + rng() % 400;  // one line in about this many is not usual
    for (int line = 0, lines = static_cast<int>(rng() % 300); line < lines; ++line) {
      for (std::size_t j = 0; j < width; ++j) {
        if (j > 0) text += ',';
        text.append(rng() % 12, static_cast<char>('a' + rng() % 26));
      }
      if (rng() % rare == 0) {
        switch (rng() % 6) {
          case 0: text += ", x"; break;  // a blank after a comma, separating or in the last value
          case 1: text += ",y"; break;   // a comma in the last value
          case 2: text += rng() % 2 ? ", " : " "; break;  // a blank at the end of a value
          case 3: text += '\r'; break;   // a carriage return before the line feed
          case 4: text.resize(text.size() - std::min<std::size_t>(text.size(), 1 + rng() % 3)); break;
          default: text += '\n';         // an empty line after this one
        }
      }
      text += '\n';
    }
    if (rng() % 2 == 0) text += "\nu(X)\nx\n";
    same(text, "plain seed " + std::to_string(seed));
  }
}

}  // namespace
}  // namespace ruletab
