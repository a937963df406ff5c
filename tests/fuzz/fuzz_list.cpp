// List grammar: splitting, classifying, options and path splitting on any text.
#include <cstdlib>
#include <string>

#include "analyzer/jobs/list_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t total = 0;
  for (const std::string& line : tsc::SplitListLines(text)) {
    if (line.empty() || line.size() > tsc::kListLineMax) std::abort();
    total += line.size();
    switch (tsc::ClassifyListLine(line)) {
      case tsc::kLineOption:
        tsc::ApplyListOption(line);
        break;
      case tsc::kLineFile: {
        std::string prefix, name;
        tsc::SplitInputPath(tsc::TrimListLine(line), &prefix, &name);
        if (prefix.empty()) std::abort();
        break;
      }
      default:
        break;
    }
  }
  if (total != size) std::abort();  // the pieces cover the text exactly
  return 0;
}
