/*
 * Reads the job-list grammar. SplitListLines cuts the captured text into fgets-sized pieces and
 * ClassifyListLine sorts each piece. ApplyListOption stores option values into the process-wide
 * engine options. SplitInputPath and the suffix tests serve path and file-kind handling.
 */
#include "analyzer/jobs/list_reader.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analyzer/engine/engine_options.h"

namespace tsc {

std::vector<std::string> SplitListLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // One fgets call: up to and including '\n', at most kListLineMax bytes.
    std::size_t end = pos;
    // Example: 1500 characters with no line break give pieces of 999 and 501 characters; "a\nb"
    // gives "a\n" and "b"; empty text gives no lines.
    while (end < text.size() && end - pos < kListLineMax) {
      if (text[end++] == '\n') break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

std::string TrimListLine(const std::string& line) {
  std::size_t n = line.size();
  while (n > 0 && static_cast<unsigned char>(line[n - 1]) < 33) --n;
  return line.substr(0, n);
}

ListLineKind ClassifyListLine(const std::string& line) {
  // The tests run in this order, so ";end" is a comment and "-x:y" an option, never a prefix.
  if (!line.empty() && line[0] == ';') return kLineComment;
  // "end" without its line break (a CR LF list ends with "end\r\n").
  std::string bare = line;
  if (!bare.empty() && bare.back() == '\n') bare.pop_back();
  if (!bare.empty() && bare.back() == '\r') bare.pop_back();
  if (bare == "end") return kLineEnd;
  if (!line.empty() && line[0] == '-') return kLineOption;
  const std::string t = TrimListLine(line);
  // Example: "music/\r\n" is a prefix line and "song.wav\n" a file line; " end" fails the exact
  // match above and also becomes a file line.
  if (t.find_first_of(":/\\") != std::string::npos) return kLinePrefix;
  return kLineFile;
}

namespace {

// "%g": a finite number at the start of the text.
bool ParseFloat(const char* s, float* out) {
  float v;
  // sscanf skips leading blanks and stops at the first character that does not fit, so "-d 30x"
  // reads 30; NaN and infinity are refused.
  if (std::sscanf(s, "%g", &v) != 1 || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool ParseInt(const char* s, int* out) {
  int v;
  if (std::sscanf(s, "%d", &v) != 1) return false;
  *out = v;
  return true;
}

}  // namespace

bool ApplyListOption(const std::string& line, std::string* refusal) {
  if (refusal) refusal->clear();
  if (line.size() < 2 || line[0] != '-') return false;
  EngineOptions& o = GlobalEngineOptions();
  const char* s = line.c_str();
  const char c1 = s[1];
  const char c2 = line.size() > 2 ? s[2] : '\0';
  float f;
  int i;
  bool parsed = true;
  // A level in dB: a value beyond +-100 dB would overflow the engine's gains.
  auto level = [&](const char* text, std::atomic<float>& setting) {
    if (!ParseFloat(text, &f)) {
      parsed = false;
    } else if (!(f >= -kListLevelDbLimit && f <= kListLevelDbLimit)) {
      // Only the refusal is set here; parsed stays true, so the final message does not replace it.
      // Example: "-bb150" leaves bassDb unchanged, with refusal "outside -100 ... +100 dB".
      if (refusal) *refusal = "outside -100 ... +100 dB";
    } else {
      setting.store(f);
    }
  };
  switch (c1) {
    case 'd':
      level(s + 2, o.compressionDb);
      break;
    case 'b':
      // "-bb5" sets the bass level to 5 dB, while "-b100" sets windowBegin to 100.
      if (c2 == 'b') {
        level(s + 3, o.bassDb);
      } else if (ParseInt(s + 2, &i)) {
        o.windowBegin.store(i);
      } else {
        parsed = false;
      }
      break;
    case 'p':
      if (ParseFloat(s + 2, &f))
        o.decay.store(f);
      else
        parsed = false;
      break;
    case 'n':
      if (ParseInt(s + 2, &i))
        o.depth.store(i);
      else
        parsed = false;
      break;
    case 'e':
      if (ParseInt(s + 2, &i))
        o.windowEnd.store(i);
      else
        parsed = false;
      break;
    case 'l':
      if (c2 != 's') {
        if (refusal) *refusal = "unknown option";
        return false;
      }
      if (ParseFloat(s + 3, &f))
        o.windowScale.store(f);
      else
        parsed = false;
      break;
    case 'f':
      if (ParseInt(s + 2, &i))
        o.fValue.store(i);
      else
        parsed = false;
      break;
    default:
      if (refusal) *refusal = "unknown option";
      return false;
  }
  // A known option returns true even when its value failed to parse; only the refusal text tells
  // the caller.
  if (!parsed && refusal) *refusal = "the value does not parse";
  return true;
}

void SplitInputPath(const std::string& path, std::string* prefix, std::string* name) {
  // Scans from the end and stops before index 0. "music/a.wav" gives "music/" and "a.wav";
  // "/a.wav" gives "./" and "/a.wav".
  for (std::size_t i = path.size(); i-- > 1;) {
    if (path[i] == '\\' || path[i] == '/') {
      *prefix = path.substr(0, i + 1);
      *name = path.substr(i + 1);
      return;
    }
  }
  *prefix = "./";
  *name = path;
}

bool EndsWith(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool EndsWithNoCase(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    // Both sides go through unsigned char before tolower, which keeps bytes above 127 defined; an
    // empty suffix matches any string.
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != std::tolower(static_cast<unsigned char>(suffix[i])))
      return false;
  }
  return true;
}

}  // namespace tsc
