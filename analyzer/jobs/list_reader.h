// The list-file grammar: comments, "end", options, directory-prefix lines
// and file lines.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tsc {

constexpr std::size_t kListLineMax = 999;  // longer lines are read in pieces

enum ListLineKind {
  kLineComment,    // first character ';'
  kLineEnd,        // "end" (line break not compared): ends the list
  kLineOption,     // first character '-'
  kLinePrefix,     // contains ':', '/' or '\' after trailing bytes < 33 are removed
  kLineFile,       // anything else
};

// Splits a list's text into lines as fgets with a 1000-byte buffer does: each
// piece keeps its '\n' when it had one; lines longer than 999 characters
// come out as several pieces.
std::vector<std::string> SplitListLines(const std::string& text);

// Removes trailing characters with codes below 33.
std::string TrimListLine(const std::string& line);

ListLineKind ClassifyListLine(const std::string& line);

// Levels "-d" and "-bb" outside +-kListLevelDbLimit dB are refused.
constexpr float kListLevelDbLimit = 100.0f;

// Applies one option line ("-d", "-bb", "-p", "-n", "-b", "-e", "-ls", "-f")
// to the process-wide engine options. A value that does not parse (or is
// not finite), and a "-d" or "-bb" level outside -100 ... +100 dB, leave the
// setting unchanged; *refusal (when given) then says why, and is cleared
// when the line was applied. Returns false for an unknown option letter.
bool ApplyListOption(const std::string& line, std::string* refusal = nullptr);

// Splits a path into its directory prefix (ending with its separator, or
// "./" when the path has none; '/' and '\' both separate) and its name.
void SplitInputPath(const std::string& path, std::string* prefix, std::string* name);

// Last `n` characters equal to `suffix`, compared exactly or ignoring case.
bool EndsWith(const std::string& s, const char* suffix);
bool EndsWithNoCase(const std::string& s, const char* suffix);

}  // namespace tsc
