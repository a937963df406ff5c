/*
 * Runs the VST 2 instrument front end: it turns host parameter values into room values, keeps the
 * harmonic programs, saves and loads state as chunks, and passes MIDI and render calls to a
 * SynthEngine. Every writer-side call (setParameter, setProgram, setChunk, setSampleRate) takes
 * writer_, updates values_, harmonics_ or the programs, then calls RecomputeSynthEngine, which
 * publishes fresh settings to the engine. The audio side only queues events and calls RenderBlock.
 * The constructor must build the engine and parameter descriptors before setProgram(0) can
 * publish, and Create deletes the instance when that first step failed.
 */
#include "plugins/voxsynth/rov_u_duruz.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace vox {
namespace {

// Default, minimum and maximum in host units. CreateSynthEngine turns these into ParamDesc ranges,
// and setChunk clamps loaded values to them.
struct ParamDefault {
  const char* name;
  const char* label;
  float value, minimum, maximum;
};

// Host parameters in index order (all linear).
constexpr ParamDefault kParamDefaults[kNumRoomParams] = {
    {"Rotor Freq", "Hz", 5.0f, 0.0f, 8.0f},         {"Stereowidth", "m", 0.15f, 0.0f, 1.0f},
    {"R(rotor) / min(X,Y)", "", 0.6f, 0.0f, 0.95f}, {"N of Speakerz", "", 2.0f, 2.0f, 3.0f},
    {"Wall Refl Coeff", "", 0.5f, 0.0f, 1.0f},      {"Xbox left", "m", -0.28f, -0.5f, -0.2f},
    {"Xbox right", "m", 0.32f, 0.2f, 0.5f},         {"Ybox fwd", "m", 0.35f, 0.2f, 0.5f},
    {"Ybox bck", "m", -0.3f, -0.5f, -0.2f},         {"Rotor Slow", "Hz", 0.8f, 0.0f, 8.0f},
    {"Rotor Fast", "Hz", 6.7f, 0.0f, 8.0f},
};

// State chunks: a bank holds every program and the parameters, a preset the
// current program and the parameters. Little-endian 32-bit words:
//   magic, version, parameter count, current program,
//   programs (16 float amplitudes and a 24-byte name each; 13 in a bank, 1
//   in a preset), then the parameter values (float, in host units).
constexpr uint32_t kBankMagic = static_cast<uint32_t>(vst2::FourCharCode('V', 'x', 'B', 'k'));
constexpr uint32_t kPresetMagic = static_cast<uint32_t>(vst2::FourCharCode('V', 'x', 'P', 'r'));
constexpr uint32_t kChunkVersion = 1;
constexpr size_t kChunkHeader = 4 * sizeof(uint32_t);
// With 16 amplitudes and a 24-byte name, a program is 88 bytes. So a bank is 16 + 13 * 88 + 4 * 11
// = 1204 bytes, and a preset is 16 + 88 + 44 = 148 bytes.
constexpr size_t kProgramBytes = sizeof(float) * kNumHarmonics + sizeof(HarmonicProgram::name);
constexpr size_t ChunkSize(int programs) {
  return kChunkHeader + programs * kProgramBytes + sizeof(float) * kNumRoomParams;
}
// Ties chunk_ to the largest chunk getChunk writes, a full bank.
static_assert(ChunkSize(kNumPrograms) == RovUDuruz::kMaxChunkBytes, "chunk buffer size");

// These helpers use memcpy so the cursor may sit at any alignment. They check no bounds, so the
// caller must already know the buffer holds enough bytes.
void PutWord(uint8_t** p, uint32_t w) {
  std::memcpy(*p, &w, sizeof(w));
  *p += sizeof(w);
}
void PutFloat(uint8_t** p, float f) {
  std::memcpy(*p, &f, sizeof(f));
  *p += sizeof(f);
}
uint32_t GetWord(const uint8_t** p) {
  uint32_t w;
  std::memcpy(&w, *p, sizeof(w));
  *p += sizeof(w);
  return w;
}
float GetFloat(const uint8_t** p) {
  float f;
  std::memcpy(&f, *p, sizeof(f));
  *p += sizeof(f);
  return f;
}
void PutProgram(uint8_t** p, const HarmonicProgram& prog) {
  for (float a : prog.amp) PutFloat(p, a);
  std::memcpy(*p, prog.name, sizeof(prog.name));
  *p += sizeof(prog.name);
}
// False for amplitudes that are not finite.
bool GetProgram(const uint8_t** p, HarmonicProgram* prog) {
  // Every amplitude is read even after a non-finite one, so the cursor always advances by exactly
  // one program. The caller rejects the whole chunk on false.
  bool ok = true;
  for (float& a : prog->amp) {
    a = GetFloat(p);
    ok = ok && std::isfinite(a);
    a = std::clamp(a, 0.0f, 1.0f);
  }
  std::memcpy(prog->name, *p, sizeof(prog->name));
  // Forces a terminator, so a name stored without a NUL still reads as a C string.
  prog->name[sizeof(prog->name) - 1] = 0;
  *p += sizeof(prog->name);
  return ok;
}

// The speaker count as the room uses it: a whole number of speakers.
float SnapSpeakerCount(float v) {
  // Rounds half up, then clamps to 1 ... kMaxSpeakers. For example, 2.4 becomes 2 and 2.5 becomes
  // 3.
  return std::clamp(std::floor(v + 0.5f), 1.0f, static_cast<float>(kMaxSpeakers));
}

constexpr unsigned kFlushDenormals = 0x8040;  // MXCSR flush-to-zero | denormals-are-zero

// Sets flush-to-zero and denormals-are-zero for the scope of a render call
// and restores the host's mode on return.
class DenormalGuard {
 public:
  // ORs the bits into the saved MXCSR, so the host's other control bits stay as they were.
  DenormalGuard() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushDenormals); }
  ~DenormalGuard() { _mm_setcsr(saved_); }
  // Not copyable, so the saved mode is restored exactly once.
  DenormalGuard(const DenormalGuard&) = delete;
  DenormalGuard& operator=(const DenormalGuard&) = delete;

 private:
  unsigned saved_;
};

}  // namespace

// Returns null when allocation fails. It also returns null when the constructor returned early
// without an engine, leaving engine_ null.
RovUDuruz* RovUDuruz::Create(vst2::audioMasterCallback host) {
  RovUDuruz* fx = new (std::nothrow) RovUDuruz(host);
  if (fx && !fx->engine_) {
    delete fx;
    return nullptr;
  }
  return fx;
}

// setProgram(0) copies program 0's harmonics into harmonics_ and publishes settings with them.
// Host-specific set-up is skipped when there is no host callback.
RovUDuruz::RovUDuruz(vst2::audioMasterCallback host) : AudioEffectX(host, kNumPrograms, kNumRoomParams) {
  if (!CreateSynthEngine()) return;
  FillPresetPrograms(programs_);
  setProgram(0);
  if (host) {
    setNumInputs(0);
    setNumOutputs(2);
    canProcessReplacing(true);
    hasVu(false);
    hasClip(false);
    isSynth(true);
    programsAreChunks(true);
    setUniqueID(kVoxsynthUniqueId);
  }
  suspend();
}

RovUDuruz::~RovUDuruz() { DestroySynthEngine(engine_); }

// The memset leaves logarithmic at 0, so every parameter maps linearly, and descriptors past
// kNumRoomParams stay zeroed. The lock is taken only because RecomputeSynthEngine requires it, and
// harmonics_ is still all zero here.
bool RovUDuruz::CreateSynthEngine() {
  engine_ = vox::CreateSynthEngine();
  if (!engine_) return false;
  std::memset(params_, 0, sizeof(params_));
  for (int i = 0; i < kNumRoomParams; ++i) {
    const ParamDefault& d = kParamDefaults[i];
    values_[i].store(d.value);
    ParamDesc& p = params_[i];
    p.value = &values_[i];
    p.minimum = d.minimum;
    p.range = d.maximum - d.minimum;
    std::snprintf(p.name, sizeof(p.name), "%s", d.name);
    std::snprintf(p.label, sizeof(p.label), "%s", d.label);
  }
  numParamDescs_ = kNumRoomParams;
  std::lock_guard<std::mutex> lock(writer_);
  RecomputeSynthEngine();
  return true;
}

// Snapshots the atomics into a local array, because PublishSettings may rewrite the speaker count
// in it. publishedRate_ records the rate these settings carry, so setSampleRate and resume can
// skip republishing.
void RovUDuruz::RecomputeSynthEngine() {
  float values[kNumRoomParams];
  for (int i = 0; i < kNumRoomParams; ++i) values[i] = values_[i].load();
  const double rate = hostRate_.load();
  PublishSettings(engine_, values, harmonics_, rate);
  // The speaker count comes back snapped to a whole number.
  values_[kSpeakerCount].store(values[kSpeakerCount]);
  publishedRate_.store(rate);
}

void RovUDuruz::setParameter(vst2::VstInt32 index, float x) {
  if (std::isnan(x) || index < 0 || index >= numParamDescs_) return;
  x = x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
  const ParamDesc& p = params_[index];
  float v = p.logarithmic ? p.minimum * std::exp(x * p.range) : p.minimum + x * p.range;
  if (index == kSpeakerCount) v = SnapSpeakerCount(v);
  std::lock_guard<std::mutex> lock(writer_);
  // Hosts resend automation values every block: an unchanged value is no
  // change at all.
  if (v == p.value->load()) return;
  p.value->store(v);
  RecomputeSynthEngine();
}

bool RovUDuruz::canParameterBeAutomated(vst2::VstInt32 index) { return index >= 0 && index < numParamDescs_; }

// Locked so the programs and values come from one consistent state. The returned pointer is the
// member chunk_, which the next getChunk overwrites.
vst2::VstInt32 RovUDuruz::getChunk(void** data, bool isPreset) {
  std::lock_guard<std::mutex> lock(writer_);
  uint8_t* p = chunk_;
  const int program = currentProgram_.load();
  PutWord(&p, isPreset ? kPresetMagic : kBankMagic);
  PutWord(&p, kChunkVersion);
  PutWord(&p, kNumRoomParams);
  PutWord(&p, static_cast<uint32_t>(program));
  if (isPreset) {
    PutProgram(&p, programs_[program]);
  } else {
    for (const HarmonicProgram& prog : programs_) PutProgram(&p, prog);
  }
  for (int i = 0; i < kNumRoomParams; ++i) PutFloat(&p, values_[i].load());
  *data = chunk_;
  return static_cast<vst2::VstInt32>(p - chunk_);
}

// Checks the size before reading anything. Returns 0 on any mismatch and changes no state in that
// case. The program word is range-checked for presets too, but it is used only for banks.
vst2::VstInt32 RovUDuruz::setChunk(void* data, vst2::VstInt32 size, bool isPreset) {
  const int programCount = isPreset ? 1 : kNumPrograms;
  if (!data || size < 0 || static_cast<size_t>(size) < ChunkSize(programCount)) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (GetWord(&p) != (isPreset ? kPresetMagic : kBankMagic)) return 0;
  if (GetWord(&p) != kChunkVersion || GetWord(&p) != kNumRoomParams) return 0;
  const uint32_t program = GetWord(&p);
  if (program >= static_cast<uint32_t>(kNumPrograms)) return 0;
  // Read everything before changing anything.
  HarmonicProgram programs[kNumPrograms];
  // One non-finite amplitude rejects the whole chunk.
  for (int k = 0; k < programCount; ++k)
    if (!GetProgram(&p, &programs[k])) return 0;
  float values[kNumRoomParams];
  for (int i = 0; i < kNumRoomParams; ++i) {
    const float v = GetFloat(&p);
    if (!std::isfinite(v)) return 0;
    const ParamDefault& d = kParamDefaults[i];
    // Out-of-range values are clamped rather than rejected, so a stored Rotor Freq of 12 loads as
    // 8.
    values[i] = std::clamp(v, d.minimum, d.maximum);
  }
  // Snapped the same way as in setParameter, so the stored count is a whole number.
  values[kSpeakerCount] = SnapSpeakerCount(values[kSpeakerCount]);

  std::lock_guard<std::mutex> lock(writer_);
  int current = currentProgram_.load();
  if (isPreset) {
    programs_[current] = programs[0];  // into the program the host has chosen
  } else {
    for (int k = 0; k < kNumPrograms; ++k) programs_[k] = programs[k];
    current = static_cast<int>(program);
    currentProgram_.store(current);
    curProgram_ = current;
  }
  // Reloads harmonics_ from the current program, so a loaded preset or bank sounds at the next
  // publish.
  for (int h = 0; h < kNumHarmonics; ++h) harmonics_[h] = programs_[current].amp[h];
  for (int i = 0; i < kNumRoomParams; ++i) values_[i].store(values[i]);
  RecomputeSynthEngine();
  return 1;
}

// Inverts the setParameter mapping, so a speaker count of 3 reports (3 - 2) / 1 = 1. A zero range
// returns 0 instead of dividing by zero.
float RovUDuruz::getParameter(vst2::VstInt32 index) {
  if (index < 0 || index >= numParamDescs_) return 0.0f;
  const ParamDesc& p = params_[index];
  const float v = p.value->load();
  if (p.range == 0.0f) return 0.0f;
  return p.logarithmic ? std::log(v / p.minimum) / p.range : (v - p.minimum) / p.range;
}

void RovUDuruz::Render(float** outputs, vst2::VstInt32 frames) {
  DenormalGuard guard;
  float* left = outputs[0];
  float* right = outputs[1];
  // A negative frame count renders nothing.
  const uint32_t n = frames > 0 ? static_cast<uint32_t>(frames) : 0u;
  if (!left || !right) {
    // Nowhere to write: consume the events so they do not carry over.
    RenderBlock(engine_, nullptr, nullptr, 0);
    return;
  }
  RenderBlock(engine_, left, right, n);
}

// The instrument has no inputs, so both entry points ignore them and share Render.
void RovUDuruz::process(float** /*inputs*/, float** outputs, vst2::VstInt32 frames) {
  Render(outputs, frames);
}

void RovUDuruz::processReplacing(float** /*inputs*/, float** outputs, vst2::VstInt32 frames) {
  Render(outputs, frames);
}

// Out-of-range numbers are ignored. curProgram_ is the base class's copy, kept in step with
// currentProgram_.
void RovUDuruz::setProgram(vst2::VstInt32 program) {
  if (program < 0 || program >= kNumPrograms) return;
  std::lock_guard<std::mutex> lock(writer_);
  currentProgram_.store(program);
  curProgram_ = program;
  for (int h = 0; h < kNumHarmonics; ++h) harmonics_[h] = programs_[program].amp[h];
  RecomputeSynthEngine();
}

vst2::VstInt32 RovUDuruz::getProgram() { return currentProgram_.load(); }

// The copy is bounded by the program's name array.
void RovUDuruz::setProgramName(const char* name) {
  std::lock_guard<std::mutex> lock(writer_);
  vst2::CopyString(programs_[currentProgram_.load()].name, name, sizeof(programs_[0].name));
}

void RovUDuruz::getProgramName(char* name) {
  std::lock_guard<std::mutex> lock(writer_);
  vst2::CopyString(name, programs_[currentProgram_.load()].name, vst2::kVstMaxProgNameLen);
}

void RovUDuruz::getParameterLabel(vst2::VstInt32 index, char* label) {
  if (index < 0 || index >= numParamDescs_) return;
  vst2::CopyString(label, params_[index].label, vst2::kVstExtMaxParamStrLen);
}

void RovUDuruz::getParameterDisplay(vst2::VstInt32 index, char* text) {
  if (index < 0 || index >= numParamDescs_) return;
  std::snprintf(text, vst2::kVstExtMaxParamStrLen, "%g",
                static_cast<double>(params_[index].value->load()));
}

void RovUDuruz::getParameterName(vst2::VstInt32 index, char* text) {
  if (index < 0 || index >= numParamDescs_) return;
  vst2::CopyString(text, params_[index].name, vst2::kVstExtMaxParamStrLen);
}

// The base class always receives the raw rate. A sanitised rate of 0 keeps hostRate_ unchanged,
// and a publish happens only when the rate differs from the published one.
void RovUDuruz::setSampleRate(float rate) {
  AudioEffectX::setSampleRate(rate);
  // Hosts open plug-ins with rate 0 while scanning: keep the previous rate.
  const double r = SanitizeSampleRate(rate);
  if (r == 0.0) return;
  std::lock_guard<std::mutex> lock(writer_);
  hostRate_.store(r);
  if (r != publishedRate_.load()) RecomputeSynthEngine();
}

// If another thread holds writer_, the publish is skipped until a later setSampleRate or resume.
void RovUDuruz::resume() {
  wantEvents(1);
  // Normally setSampleRate has already published this rate. Resume may run
  // on the audio thread, so it never waits for the writer lock.
  if (hostRate_.load() != publishedRate_.load() && writer_.try_lock()) {
    RecomputeSynthEngine();
    writer_.unlock();
  }
}

// Only MIDI events are copied, all four bytes each. Events from other types or null pointers are
// skipped, and 1 is returned regardless.
vst2::VstInt32 RovUDuruz::processEvents(vst2::VstEvents* events) {
  if (!events) return 0;
  for (vst2::VstInt32 i = 0; i < events->numEvents; ++i) {
    const vst2::VstEvent* ev = events->events[i];
    if (!ev || ev->type != vst2::kVstMidiType) continue;
    const auto* midi = reinterpret_cast<const vst2::VstMidiEvent*>(ev);
    MidiEvent e;
    for (int b = 0; b < 4; ++b) e.data[b] = static_cast<uint8_t>(midi->midiData[b]);
    e.deltaFrames = midi->deltaFrames;
    QueueMidiEvent(&engine_->queue, e);  // the 257th and later are dropped
  }
  return 1;
}

bool RovUDuruz::getProgramNameIndexed(vst2::VstInt32 /*category*/, vst2::VstInt32 index,
                                      char* text) {
  // The category is ignored. Any of the programs can be named by index.
  if (index < 0 || index >= kNumPrograms) return false;
  std::lock_guard<std::mutex> lock(writer_);
  vst2::CopyString(text, programs_[index].name, vst2::kVstMaxProgNameLen);
  return true;
}

// Copies the current program's amplitudes and name. Nothing is republished, since the current
// program does not change.
bool RovUDuruz::copyProgram(vst2::VstInt32 destination) {
  if (destination < 0 || destination >= kNumPrograms) return false;
  std::lock_guard<std::mutex> lock(writer_);
  programs_[destination] = programs_[currentProgram_.load()];
  return true;
}

bool RovUDuruz::getOutputProperties(vst2::VstInt32 index, vst2::VstPinProperties* props) {
  // Only the two stereo outputs, labelled "Vstx 1" and "Vstx 2".
  if (index < 0 || index > 1) return false;
  std::snprintf(props->label, sizeof(props->label), "Vstx %1d", index + 1);
  props->flags = vst2::kVstPinIsActive | vst2::kVstPinIsStereo;
  return true;
}

bool RovUDuruz::getEffectName(char* name) {
  vst2::CopyString(name, "RovUDuruz", vst2::kVstMaxEffectNameLen);
  return true;
}

bool RovUDuruz::getVendorString(char* text) {
  vst2::CopyString(text, "Tonescope", vst2::kVstMaxVendorStrLen);
  return true;
}

bool RovUDuruz::getProductString(char* text) {
  vst2::CopyString(text, "Rov Avad Irevo", vst2::kVstMaxProductStrLen);
  return true;
}

// Answers 1 for the listed strings and -1 for everything else, never 0.
vst2::VstInt32 RovUDuruz::canDo(const char* text) {
  static const char* const kYes[] = {"receiveVstEvents", "receiveVstMidiEvent",
                                     "midiProgramNames"};
  for (const char* yes : kYes)
    if (std::strcmp(text, yes) == 0) return 1;
  return -1;
}

}  // namespace vox

// Hands the host null when Create fails.
vst2::AudioEffect* vst2::CreateEffectInstance(vst2::audioMasterCallback host) {
  return vox::RovUDuruz::Create(host);
}
