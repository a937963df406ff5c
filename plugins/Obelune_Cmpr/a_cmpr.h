// The Obelune_Cmpr plug-in object: a stereo compressor driving a wah, two
// independent channel engines behind the VST 2 interface.
//
// Threads: the host calls setParameter, setSampleRate and the string queries
// from its user-interface thread, processReplacing / process (and possibly
// suspend / resume) from its audio thread.
// - Parameter and rate changes build a freshly reset pair of channels off the
//   audio thread (a spare block) and publish it through an atomic pointer; the
//   audio thread takes it over at the start of its next block. Nothing on the
//   audio thread designs, allocates, locks or writes files.
// - Three channel-pair blocks are allocated at construction and rotate between
//   "active" (audio thread), "pending" (published), "retired" (given back by
//   the audio thread) and the user-interface side's free list.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "plugins/Obelune_Cmpr/cmpr_dsp.h"
#include "plugins/vst2/audio_effect.h"

namespace obelune {

constexpr int kCmprPrograms = 32;
constexpr int kCmprProgramNameLen = 64;

struct ChannelPair {
  CmprChannel left;
  CmprChannel right;
};

class ACmpr : public vst2::AudioEffectX {
 public:
  explicit ACmpr(vst2::audioMasterCallback host);
  ~ACmpr() override;

  // False when the channel blocks could not be allocated.
  bool valid() const { return ready_; }

  void setParameter(vst2::VstInt32 index, float value) override;
  float getParameter(vst2::VstInt32 index) override;
  void processReplacing(float** inputs, float** outputs, vst2::VstInt32 sampleFrames) override;
  void process(float** inputs, float** outputs, vst2::VstInt32 sampleFrames) override {
    processReplacing(inputs, outputs, sampleFrames);
  }
  void setProgram(vst2::VstInt32) override {}  // the program never changes
  void setProgramName(const char*) override {}
  void getProgramName(char* name) override;
  void getParameterLabel(vst2::VstInt32 index, char* label) override;
  void getParameterDisplay(vst2::VstInt32 index, char* text) override;
  void getParameterName(vst2::VstInt32 index, char* text) override;
  float getVu() override;
  void suspend() override { leftSuspended_.store(true, std::memory_order_release); }
  void resume() override { leftSuspended_.store(false, std::memory_order_release); }
  void setSampleRate(float rate) override;

  // The folder the plug-in reads "lastprg.txt" from (ends with '/').
  const std::string& pluginFolder() const { return pluginFolder_; }
  int currentProgram() const { return currentProgram_; }

 private:
  // Off the audio thread: reset a spare pair from the current values and
  // publish it.
  void Rebuild();
  ChannelPair* AcquireSpare();

  std::unique_ptr<ChannelPair> blocks_[3];
  bool ready_ = false;                          // set by the constructor only, then read-only
  ChannelPair* active_ = nullptr;               // audio thread (after construction)
  std::atomic<ChannelPair*> pending_{nullptr};  // published, not yet taken
  std::atomic<ChannelPair*> retired_{nullptr};  // handed back by the audio thread
  ChannelPair* free_[3] = {};                   // user-interface side
  int freeCount_ = 0;

  std::mutex uiLock_;  // serialises the user-interface side; never taken on the audio thread
  std::atomic<float> values_[kCmprParamCount];
  std::atomic<double> rate_{44100.0};
  std::atomic<bool> leftSuspended_{false};
  std::atomic<float> vu_{0.0f};
  CmprNoise noise_;  // audio thread; one generator serves both channels

  char programNames_[kCmprPrograms][kCmprProgramNameLen];
  int currentProgram_ = 0;
  std::string pluginFolder_;
  std::string dumpDir_;  // from OBELUNE_DUMP_DIR; empty = no response dumps
};

}  // namespace obelune
