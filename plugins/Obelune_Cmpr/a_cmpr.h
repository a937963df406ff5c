// The Obelune_Cmpr plug-in object: a stereo compressor driving a wah (two
// independent channels computed in one stereo engine) behind the VST 2
// interface.
//
// Threads: the host calls the dispatcher (rate, strings, programs) from its
// user-interface thread, processReplacing / process (and possibly suspend /
// resume) from its audio thread, and setParameter from either: hosts play
// automation from the audio thread.
// - setParameter only stores the value and flags it (and wakes the helper
//   thread for a "Release" or "Pre-Fade" change). At the start of its next
//   block the audio thread hands the new values to the engine, whose
//   coefficients glide to them; detector, filters, wah and look-ahead keep
//   their state.
// - "Release" and "Pre-Fade" need long smoother designs: the plug-in's helper
//   thread makes them (a rate change, which comes from the user-interface
//   thread, is designed right there) and publishes each through an atomic
//   pointer; the audio thread takes it over at the start of a block (the old
//   design plays until then) and hands the record back. Nothing on the audio
//   thread designs, allocates, locks, waits or writes files.
// - The latency (initialDelay) is the look-ahead at the current rate; when
//   "Pre-Fade" or the rate changes the host is told through ioChanged, from
//   the calling thread, never from inside process.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "plugins/Obelune_Cmpr/cmpr_stereo.h"
#include "plugins/vst2/audio_effect.h"

namespace obelune {

constexpr int kCmprPrograms = 32;
constexpr int kCmprProgramNameLen = 64;

class ACmpr : public vst2::AudioEffectX {
 public:
  explicit ACmpr(vst2::audioMasterCallback host);
  ~ACmpr() override;

  // False when the engine, its designer or the helper thread could not be set up.
  bool valid() const { return ready_; }

  void setParameter(vst2::VstInt32 index, float value) override;
  float getParameter(vst2::VstInt32 index) override;
  void processReplacing(float** inputs, float** outputs, vst2::VstInt32 sampleFrames) override;
  void process(float** inputs, float** outputs, vst2::VstInt32 sampleFrames) override {
    processReplacing(inputs, outputs, sampleFrames);
  }
  void setProgram(vst2::VstInt32) override {}  // the program never changes
  vst2::VstInt32 getProgram() override { return currentProgram_; }
  void setProgramName(const char*) override {}
  void getProgramName(char* name) override;
  bool getProgramNameIndexed(vst2::VstInt32 category, vst2::VstInt32 index, char* text) override;
  bool canParameterBeAutomated(vst2::VstInt32 index) override;
  bool getVendorString(char* text) override;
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
  vst2::VstIntPtr dispatcher(vst2::VstInt32 opcode, vst2::VstInt32 index, vst2::VstIntPtr value, void* ptr,
                             float opt) override;
  // Recomputes initialDelay and tells the host when it changed (later, from
  // the dispatcher, when called during process).
  void UpdateLatency();
  void HelperLoop();
  // Designs for the current "Release", "Pre-Fade" and rate when one of them
  // moved, and publishes them. Helper or user-interface thread.
  void DesignNow();
  void LoadValues(float v[kCmprParamCount]) const;
  // Audio thread, at the start of a block: new values and a new design.
  void TakeChanges();

  std::unique_ptr<CmprStereo> engine_;      // audio thread (after construction)
  std::unique_ptr<CmprDesigner> designer_;  // under designLock_ (after construction)
  bool ready_ = false;                      // set by the constructor only, then read-only

  // Design records: at most one published (pending_), one handed back by the
  // audio thread (retired_), the rest on the helper's free list.
  CmprLongDesign designs_[3] = {};
  std::atomic<CmprLongDesign*> pending_{nullptr};
  std::atomic<CmprLongDesign*> retired_{nullptr};
  std::mutex designLock_;  // guards the designer and the fields below; never taken on the audio thread
  CmprLongDesign* free_[3] = {};
  int freeCount_ = 0;
  CmprLongDesign lastDesign_ = {};  // what was last published

  std::thread helper_;
  sem_t wake_;
  bool semReady_ = false;
  std::atomic<bool> stop_{false};

  std::atomic<float> values_[kCmprParamCount];
  std::atomic<uint32_t> dirty_{0};  // one bit per parameter changed since the last block
  std::atomic<double> rate_{44100.0};
  std::atomic<bool> leftSuspended_{false};
  std::atomic<float> vu_{0.0f};
  std::atomic<int> inProcess_{0};           // processReplacing running
  std::atomic<pthread_t> processThread_{};  // the thread that last ran it
  std::atomic<bool> latencyPending_{false};
  CmprNoise noise_;  // audio thread; one generator serves both channels

  char programNames_[kCmprPrograms][kCmprProgramNameLen];
  int currentProgram_ = 0;
  std::string pluginFolder_;
  std::string dumpDir_;  // from OBELUNE_DUMP_DIR; empty = no response dumps
};

}  // namespace obelune
