/*
 * Turns the dialog's edit-field texts into setting values. Each text is cut to kFieldTextMax
 * characters and parsed as a float or an int, and ReadFieldValue then limits it per field.
 * CommitOnRepeat keeps one memory per field to decide when a text is applied.
 */
#include "analyzer/app/dialog_fields.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>

namespace tsc {

namespace {

// The same cut applies to comparison and parsing, so two texts that differ only after character
// 199 count as equal.
std::string Cut(const std::string& text) {
  return text.size() > kFieldTextMax ? text.substr(0, kFieldTextMax) : text;
}

double Limit(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

}  // namespace

bool CommitOnRepeat(FieldMemory* memory, const std::string& text) {
  const std::string now = Cut(text);
  // Reporting "0.5" and then "0.5" returns false, then true; a third "0.5" returns true again.
  const bool same = (now == memory->last);
  memory->last = now;
  return same;
}

bool ParseFloatText(const std::string& text, float* value) {
  float v = 0.0f;
  if (std::sscanf(Cut(text).c_str(), "%g", &v) != 1) return false;
  if (!std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool ParseIntText(const std::string& text, int* value) {
  const std::string s = Cut(text);
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = (s[i] == '-');
    ++i;
  }
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  long long v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    v = v * 10 + (s[i] - '0');
    // The value saturates at INT_MAX + 1 while reading, so "-2147483648" becomes exactly INT_MIN
    // after negation and long digit runs cannot overflow. A positive result is then clamped to
    // INT_MAX.
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  *value = static_cast<int>(v);
  return true;
}

bool ReadFieldValue(int fieldId, const std::string& text, double* stored) {
  float f = 0.0f;
  int n = 0;
  switch (fieldId) {
    case kFieldNoteThold:
    case kFieldAreaThold:
      if (!ParseFloatText(text, &f)) return false;
      *stored = Limit(f, 0.0, 10.0);
      return true;
    case kFieldTimeScale:
      if (!ParseFloatText(text, &f)) return false;
      *stored = f;
      return true;
    case kFieldCoeff:  // shown as coefficient x 1000
      if (!ParseFloatText(text, &f)) return false;
      *stored = Limit(f, 0.0, 1000.0) / 1000.0;
      return true;
    case kFieldIterations:
      if (!ParseFloatText(text, &f)) return false;
      *stored = std::trunc(Limit(f, 0.0, 10.0));
      return true;
    case kFieldDecay:  // shown as decay x 100
      if (!ParseFloatText(text, &f)) return false;
      *stored = Limit(f, 0.0, 200.0) / 100.0;
      return true;
    case kFieldDepth:
      if (!ParseIntText(text, &n)) return false;
      *stored = n <= 0 ? 1 : (n > 64 ? 64 : n);
      return true;
    case kFieldSlideband:
      if (!ParseFloatText(text, &f)) return false;
      *stored = Limit(f, -20.0, 40.0);
      return true;
    case kFieldBassBoost:
      if (!ParseFloatText(text, &f)) return false;
      *stored = Limit(f, 0.0, 100.0);
      return true;
    case kFieldGoTo:
      if (!ParseIntText(text, &n)) return false;
      *stored = n;
      return true;
    default:
      return false;
  }
}

}  // namespace tsc
