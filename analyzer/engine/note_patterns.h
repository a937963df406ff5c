// Note recognition patterns: one spectral template per note cell, the
// magnitude response (4096 bins of an 8192-point spectrum) of windowed
// cosines at the note's fundamental and harmonics, each window holding the
// same number of periods of its harmonic.
//
// Thread contract: BuildNotePatterns and ComputeNotePatterns run on the
// calling thread plus worker threads they start and join; they allocate
// scratch memory and do file I/O. Results do not depend on the thread count.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "analyzer/core/column_layout.h"

namespace tsc {

constexpr int kPatternBins = 4096;       // floats per pattern
constexpr int kPatternMaxLength = 2048;  // bins a pattern may use
constexpr size_t kNotePatzPatternBytes = size_t{kNoteCount} * kPatternBins * sizeof(float);     // 11,796,480
constexpr size_t kNotePatzLengthBytes = size_t{kNoteCount} * sizeof(int32_t);                   // 2,880
constexpr size_t kNotePatzBytes = kNotePatzPatternBytes + kNotePatzLengthBytes;                 // 11,799,360
constexpr const char* kNotePatzName = "notePatz";

// Fills out[0 ... count-1] with a cosine of f cycles per sample (phase 0 at
// i = n = trunc(L/2)) under a bell window of L samples centred at n + ofs,
// count = trunc(2n + 1.5 + ofs); out beyond count is untouched. Returns 2n+1.
int MakeWindowedCosine(double* out, double L, double f, double ofs);

// Fundamental of note cell n: 27.5 * 2^(n/120) Hz, rounded to float.
float NoteFrequency(int n);

// The shortest window, in periods, that separates two tones 0.666 semitone
// apart (cross-correlation below 1 %); 51.5 at 44.1 kHz. When ratios is not
// null, the ratio of every tried length is appended to it (float pairs).
double FindMinimumWindowPeriods(float fs, std::FILE* ratios);

// Band of the template of note n in bins: loB and the band edge hiB.
struct NoteBand {
  double loB;
  double hiB;
};
NoteBand NotePatternBand(int n, float fs);

// Window of note n's fundamental: the length used and the scale ws applied to
// every harmonic's window because the fundamental's was cut to Lmax.
struct NoteWindow {
  double length;
  double scale;
};
NoteWindow NoteFundamentalWindow(int n, float fs, double periods);

// Computes all templates: patterns[720 * 4096] and lengths[720] (every length
// a multiple of 4 within 4 ... 2048, bins from the length on are 0). threads
// <= 0 uses the processor count. diagnosticsDir, when not null, receives
// "winlngz.txt" and "winsin".
void ComputeNotePatterns(float* patterns, int32_t* lengths, float fs, int threads,
                         const std::filesystem::path* diagnosticsDir);

// Loads dataDir/"notePatz" when it holds both parts completely (and sane
// lengths); otherwise computes the templates and saves them there (through a
// temporary file renamed into place). Returns 1 when loaded, 2 when computed.
int BuildNotePatterns(float* patterns, int32_t* lengths, float fs, const std::filesystem::path& dataDir);

}  // namespace tsc
