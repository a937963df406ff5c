// RovUDuruz: the voxsynth VST 2 instrument. MIDI in, stereo organ through a
// rotating speaker in a small room out. Eleven host parameters (all rotor and
// room, the last two the mod wheel's slow and fast rotor speeds), 13
// programs (the organ's harmonic mix), state saved as chunks.
//
// Threads: the host's user-interface thread calls setParameter, setProgram,
// setSampleRate and the string queries; they serialise on writer_ and hand
// new engine settings to the audio thread through SynthEngine's lock-free
// exchange. The audio thread calls processEvents, process/processReplacing,
// suspend and resume; it never waits on writer_ and never allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "plugins/voxsynth/synth_engine.h"
#include "plugins/vst2/audio_effect.h"

namespace vox {

// One host parameter: host values 0 ... 1 map to minimum + x * range
// (logarithmic: minimum * e^(x * range)).
struct ParamDesc {
  std::atomic<float>* value;
  float minimum;
  float range;
  char name[28];
  char label[32];
  int logarithmic;
  int reserved;
};

constexpr int kMaxParamDescs = 256;
constexpr vst2::VstInt32 kVoxsynthUniqueId = vst2::FourCharCode('V', 'x', '7', 'q');

class RovUDuruz : public vst2::AudioEffectX {
 public:
  // A bank chunk: header, 13 programs, the parameters.
  static constexpr size_t kMaxChunkBytes = 16 + kNumPrograms * 88 + 4 * kNumRoomParams;

  // Returns nullptr when the engine cannot be allocated.
  static RovUDuruz* Create(vst2::audioMasterCallback host);
  ~RovUDuruz() override;

  void setParameter(vst2::VstInt32 index, float value) override;
  float getParameter(vst2::VstInt32 index) override;
  bool canParameterBeAutomated(vst2::VstInt32 index) override;
  vst2::VstInt32 getChunk(void** data, bool isPreset) override;
  vst2::VstInt32 setChunk(void* data, vst2::VstInt32 size, bool isPreset) override;
  void process(float** inputs, float** outputs, vst2::VstInt32 frames) override;
  void processReplacing(float** inputs, float** outputs, vst2::VstInt32 frames) override;
  void setProgram(vst2::VstInt32 program) override;
  vst2::VstInt32 getProgram() override;
  void setProgramName(const char* name) override;
  void getProgramName(char* name) override;
  void getParameterLabel(vst2::VstInt32 index, char* label) override;
  void getParameterDisplay(vst2::VstInt32 index, char* text) override;
  void getParameterName(vst2::VstInt32 index, char* text) override;
  void setSampleRate(float rate) override;
  void resume() override;
  vst2::VstInt32 processEvents(vst2::VstEvents* events) override;
  bool getProgramNameIndexed(vst2::VstInt32 category, vst2::VstInt32 index, char* text) override;
  bool copyProgram(vst2::VstInt32 destination) override;
  bool getOutputProperties(vst2::VstInt32 index, vst2::VstPinProperties* props) override;
  bool getEffectName(char* name) override;
  bool getVendorString(char* text) override;
  bool getProductString(char* text) override;
  vst2::VstInt32 getVendorVersion() override { return 1000; }
  vst2::VstInt32 canDo(const char* text) override;
  vst2::VstInt32 getVstVersion() override { return 2; }  // built for the 2.0 set

 private:
  explicit RovUDuruz(vst2::audioMasterCallback host);
  bool CreateSynthEngine();
  // Recomputes the engine's derived values from the parameters, the current
  // program and the rate; the audio thread takes them over at its next
  // block, silencing all voices. Caller holds writer_.
  void RecomputeSynthEngine();
  void Render(float** outputs, vst2::VstInt32 frames);

  SynthEngine* engine_ = nullptr;
  HarmonicProgram programs_[kNumPrograms];
  std::mutex writer_;
  std::atomic<int> currentProgram_{0};
  std::atomic<float> values_[kNumRoomParams];
  float harmonics_[kNumHarmonics] = {};
  ParamDesc params_[kMaxParamDescs];
  int numParamDescs_ = 0;
  uint8_t chunk_[kMaxChunkBytes];                          // what getChunk hands the host
  std::atomic<double> hostRate_{kDefaultSampleRate};       // last rate the host gave (> 0)
  std::atomic<double> publishedRate_{kDefaultSampleRate};  // rate of the last settings
};

}  // namespace vox
