// Process-wide status text: one line of progress shown in the dialog's status
// field and, from the command line, on standard error.
//
// Thread contract: any thread may write or read; every access takes one
// internal lock (never call from an audio callback). Texts are cut to 1023
// characters, as the original 1024-byte buffer held.
#pragma once

#include <cstddef>
#include <string>

namespace tsc {

constexpr std::size_t kStatusTextCapacity = 1024;
constexpr const char* kStatusInitial = "PLEASE WAIT math routine initializing";

// Replaces the status text with a printf-style formatted text.
void SetStatusText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Replaces the status text with a literal text (no format interpretation).
void SetStatusTextLiteral(const std::string& text);
// A snapshot of the current status text.
std::string GetStatusText();
// A counter that changes on every write, so readers can skip unchanged text.
unsigned long StatusTextVersion();

}  // namespace tsc
