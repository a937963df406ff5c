// FLAC input: the whole file is decoded into a RIFF WAVE file that the job
// driver's WAV reader then reads like any ".wav" input.
//
// Usage (job driver, worker thread):
//   ConvertFlacInput(input, "<job folder>/!.wav");   // then open "!.wav"
// ConvertFlacInput removes the old WAVE file, decodes with libFLAC and, when
// that fails, runs the external `flac` program as a fallback.
//
// Thread contract: worker thread only; blocking file I/O; never call from an
// audio callback.
#pragma once

namespace tsc {

// Decodes `inputPath` with libFLAC's stream decoder into a canonical 44-byte
// header RIFF WAVE file at `wavPath` (the source's channels and rate; 16-bit
// for sources of up to 16 bits, 24-bit for wider ones). The data goes to a
// temporary name next to `wavPath` that is renamed into place only when the
// whole stream decoded cleanly: no lost sync or bad frame, as many samples
// as the stream header announces, a matching MD5 signature. Returns 0 on
// success, non-zero on failure (nothing is left at `wavPath` by a failure).
// Messages go to standard error.
[[nodiscard]] int DecodeFlacToWave(const char* inputPath, const char* wavPath);

// Runs `flac -d -f -o <wavPath> -- <inputPath>` from the search path with an
// argument vector (no shell) and standard input from /dev/null, and waits
// for it. Returns its exit status, or -1 when it could not be started.
int RunExternalFlacDecoder(const char* inputPath, const char* wavPath);

// The FLAC step of a job: status "converting flac -> tmp.wav...\n", remove
// an old `wavPath`, DecodeFlacToWave, and on failure status
// "WARNING: trynna decode src FLAC by ext util...\n" and the external
// decoder. Returns 0 when the built-in decoder succeeded, 1 when the
// fallback ran (the caller opens `wavPath` in both cases).
int ConvertFlacInput(const char* inputPath, const char* wavPath);

// True when the job driver's FLAC branch takes `path`: its last three
// characters are "lac" in any case and the character before them is a
// lower-case 'f' (so "song.fLaC" is taken and "song.FLAC" is not).
bool IsFlacInputName(const char* path);

}  // namespace tsc
