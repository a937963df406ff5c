/*
 * Parses CUE sheet text line by line from an already open stream. ReadCueSheet keeps the first
 * FILE name and, for each TRACK, its first TITLE and INDEX lines as raw text. The splitter later
 * turns these into start frames with CueIndexFrames and output names with CueTrackFileName. Every
 * keyword test goes through LineIs, which skips leading control characters and spaces and refuses
 * REM lines. No state is shared between calls; only the stream position advances.
 */
#include "analyzer/jobs/cue_sheet.h"

#include <cstring>

namespace tsc {

namespace {

// The line's text after its leading characters with codes below 33.
const char* SkipBlanks(const char* s) {
  while (*s != 0 && static_cast<unsigned char>(*s) < 33) ++s;
  return s;
}

// A prefix match after the blanks; a REM line never matches, even when the keyword itself is
// "REM".
bool LineIs(const char* line, const char* keyword) {
  const char* s = SkipBlanks(line);
  if (std::strncmp(s, "REM", 3) == 0) return false;
  return std::strncmp(s, keyword, std::strlen(keyword)) == 0;
}

}  // namespace

int FindCueLine(std::FILE* sheet, const char* keyword, char* line, int size) {
  // With size below 2 fgets could hold no character, so nothing is read and 0 is returned.
  if (size < 2) return 0;
  while (std::fgets(line, size, sheet) != nullptr) {
    if (LineIs(line, keyword)) return 1;
  }
  return 0;
}

void ReadCueSheet(std::FILE* sheet, CueSheet* out) {
  *out = CueSheet{};
  char line[kCueLineCapacity];
  while (std::fgets(line, sizeof line, sheet) != nullptr) {
    if (LineIs(line, "FILE")) {
      // Only the first FILE line counts; later ones are skipped.
      if (out->hasFile) continue;
      out->hasFile = true;
      const char* q1 = std::strchr(line, '"');
      const char* q2 = q1 != nullptr ? std::strchr(q1 + 1, '"') : nullptr;
      if (q2 != nullptr) {
        out->fileName.assign(q1 + 1, q2);
      } else {
        // With no quoted name, skip the four letters of FILE and the blanks after them, then take
        // the text up to the next blank.
        const char* s = SkipBlanks(SkipBlanks(line) + 4);
        const char* e = s;
        while (*e != 0 && static_cast<unsigned char>(*e) >= 33) ++e;
        out->fileName.assign(s, e);
      }
    } else if (LineIs(line, "TRACK")) {
      if (static_cast<int>(out->tracks.size()) >= kCueMaxTracks) {
        out->tooManyTracks = true;
        // Reading stops at once, so tracks holds exactly kCueMaxTracks entries.
        return;
      }
      out->tracks.emplace_back();
    } else if (!out->tracks.empty()) {
      CueTrackEntry& t = out->tracks.back();
      if (!t.hasTitle && LineIs(line, "TITLE")) {
        t.titleLine = line;
        t.hasTitle = true;
      } else if (!t.hasIndex && LineIs(line, "INDEX")) {
        t.indexLine = line;
        t.hasIndex = true;
      }
    }
  }
}

int64_t CueIndexFrames(const char* indexLine, uint32_t rate) {
  // Skip to the first 'X', past the next space, one more character (the
  // index number's first digit), then to the next space: mm:ss:ff follows.
  const char* s = std::strchr(indexLine, 'X');
  if (s == nullptr) return 0;
  s = std::strchr(s, ' ');
  if (s == nullptr) return 0;
  ++s;
  if (*s != 0) ++s;
  s = std::strchr(s, ' ');
  if (s == nullptr) return 0;
  constexpr int64_t kCap = 1000000000;  // keeps rate * (mm * 60 + ss) inside 64 bits
  int64_t v[3] = {0, 0, 0};
  int k = 0;
  for (; *s != 0; ++s) {
    if (*s >= '0' && *s <= '9') {
      if (v[k] < kCap) v[k] = v[k] * 10 + (*s - '0');
    } else if (*s == ':') {
      if (++k == 3) break;
    }
  }
  const int64_t r = rate;
  // Example: "INDEX 01 02:03:15" at 44100 gives v = {2, 3, 15}, so 15 * 44100 / 75 = 8820 plus
  // 44100 * 123 = 5424300, which makes 5433120.
  return v[2] * r / 75 + r * (v[0] * 60 + v[1]);
}

std::string CueTrackFileName(int number, const std::string& titleLine) {
  char num[16];
  std::snprintf(num, sizeof num, "%2.2d", number);
  std::string name = num;
  const size_t e = titleLine.find('E');
  // Example: number 3 with the line TITLE "Hi" starts at the character after "E ", giving 03"Hi";
  // the quotes become spaces, so the name is "03 Hi .wav".
  if (e != std::string::npos && e + 2 <= titleLine.size()) name += titleLine.substr(e + 2);
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 32 || c > 127) {
      name[i] = static_cast<char>('A' + (i & 15));
    } else if (c == '"') {
      name[i] = ' ';
    } else if (std::strchr("\\/:?,&", c) != nullptr) {
      name[i] = '@';
    }
  }
  return name + ".wav";
}

std::string CueSheetFolder(const std::string& sheetPath) {
  // Starting at size - 1 skips the last character, so a trailing separator is not the cut point:
  // "a/b/" gives "a/", and a one-character path gives an empty result.
  for (size_t i = sheetPath.size() >= 2 ? sheetPath.size() - 1 : 0; i-- > 0;) {
    if (sheetPath[i] == '/' || sheetPath[i] == '\\') return sheetPath.substr(0, i + 1);
  }
  return std::string();
}

}  // namespace tsc
