#include "plugins/voxsynth/rov_u_duruz.h"

#include <xmmintrin.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace vox {
namespace {

struct ParamDefault {
  const char* name;
  const char* label;
  float value, minimum, maximum;
};

// Host parameters in index order (all linear).
constexpr ParamDefault kParamDefaults[kNumRoomParams] = {
    {"Rotor Freq", "Hz", 5.0f, 0.0f, 8.0f},
    {"Stereowidth", "m", 0.15f, 0.0f, 1.0f},
    {"R(rotor) / min(X,Y)", "", 0.6f, 0.0f, 0.95f},
    {"N of Speakerz", "", 2.0f, 2.0f, 3.0f},
    {"Wall Refl Coeff", "", 0.5f, 0.0f, 1.0f},
    {"Xbox left", "m", -0.28f, -0.5f, -0.2f},
    {"Xbox right", "m", 0.32f, 0.2f, 0.5f},
    {"Ybox fwd", "m", 0.35f, 0.2f, 0.5f},
    {"Ybox bck", "m", -0.3f, -0.5f, -0.2f},
};

constexpr unsigned kFlushDenormals = 0x8040;  // MXCSR flush-to-zero | denormals-are-zero

// Sets flush-to-zero and denormals-are-zero for the scope of a render call
// and restores the host's mode on return.
class DenormalGuard {
 public:
  DenormalGuard() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushDenormals); }
  ~DenormalGuard() { _mm_setcsr(saved_); }
  DenormalGuard(const DenormalGuard&) = delete;
  DenormalGuard& operator=(const DenormalGuard&) = delete;

 private:
  unsigned saved_;
};

}  // namespace

RovUDuruz* RovUDuruz::Create(vst2::audioMasterCallback host) {
  RovUDuruz* fx = new (std::nothrow) RovUDuruz(host);
  if (fx && !fx->engine_) {
    delete fx;
    return nullptr;
  }
  return fx;
}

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
    setUniqueID(kVoxsynthUniqueId);
  }
  suspend();
}

RovUDuruz::~RovUDuruz() { DestroySynthEngine(engine_); }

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
  if (std::isnan(x)) return;
  x = x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
  std::lock_guard<std::mutex> lock(writer_);
  if (index >= 0 && index < numParamDescs_) {
    const ParamDesc& p = params_[index];
    p.value->store(p.logarithmic ? p.minimum * std::exp(x * p.range) : p.minimum + x * p.range);
  }
  RecomputeSynthEngine();
}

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
  const uint32_t n = frames > 0 ? static_cast<uint32_t>(frames) : 0u;
  if (!left || !right) {
    // Nowhere to write: consume the events so they do not carry over.
    RenderBlock(engine_, nullptr, nullptr, 0);
    return;
  }
  RenderBlock(engine_, left, right, n);
}

void RovUDuruz::process(float** /*inputs*/, float** outputs, vst2::VstInt32 frames) {
  Render(outputs, frames);
}

void RovUDuruz::processReplacing(float** /*inputs*/, float** outputs, vst2::VstInt32 frames) {
  Render(outputs, frames);
}

void RovUDuruz::setProgram(vst2::VstInt32 program) {
  if (program < 0 || program >= kNumPrograms) return;
  std::lock_guard<std::mutex> lock(writer_);
  currentProgram_.store(program);
  curProgram_ = program;
  for (int h = 0; h < kNumHarmonics; ++h) harmonics_[h] = programs_[program].amp[h];
  RecomputeSynthEngine();
}

vst2::VstInt32 RovUDuruz::getProgram() { return currentProgram_.load(); }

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

void RovUDuruz::setSampleRate(float rate) {
  AudioEffectX::setSampleRate(rate);
  // Hosts open plug-ins with rate 0 while scanning: keep the previous rate.
  const double r = SanitizeSampleRate(rate);
  if (r == 0.0) return;
  std::lock_guard<std::mutex> lock(writer_);
  hostRate_.store(r);
  if (r != publishedRate_.load()) RecomputeSynthEngine();
}

void RovUDuruz::resume() {
  wantEvents(1);
  // Normally setSampleRate has already published this rate. Resume may run
  // on the audio thread, so it never waits for the writer lock.
  if (hostRate_.load() != publishedRate_.load() && writer_.try_lock()) {
    RecomputeSynthEngine();
    writer_.unlock();
  }
}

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
  if (index < 0 || index >= kNumPrograms) return false;
  std::lock_guard<std::mutex> lock(writer_);
  vst2::CopyString(text, programs_[index].name, vst2::kVstMaxProgNameLen);
  return true;
}

bool RovUDuruz::copyProgram(vst2::VstInt32 destination) {
  if (destination < 0 || destination >= kNumPrograms) return false;
  std::lock_guard<std::mutex> lock(writer_);
  programs_[destination] = programs_[currentProgram_.load()];
  return true;
}

bool RovUDuruz::getOutputProperties(vst2::VstInt32 index, vst2::VstPinProperties* props) {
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
  vst2::CopyString(text, "Steinberg Media Technologies", vst2::kVstMaxVendorStrLen);
  return true;
}

bool RovUDuruz::getProductString(char* text) {
  vst2::CopyString(text, "Rov Avad Irevo", vst2::kVstMaxProductStrLen);
  return true;
}

vst2::VstInt32 RovUDuruz::canDo(const char* text) {
  static const char* const kYes[] = {"receiveVstEvents", "receiveVstMidiEvent",
                                     "midiProgramNames"};
  for (const char* yes : kYes)
    if (std::strcmp(text, yes) == 0) return 1;
  return -1;
}

}  // namespace vox

vst2::AudioEffect* vst2::CreateEffectInstance(vst2::audioMasterCallback host) {
  return vox::RovUDuruz::Create(host);
}
