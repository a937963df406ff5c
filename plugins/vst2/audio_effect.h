// Plug-in side of the VST 2 interface: the AudioEffect / AudioEffectX base
// classes and the entry point.
//
// Usage:
//   1. Derive from vst2::AudioEffectX; pass the host callback, the number of
//      programs and of parameters to its constructor, then make the set-up
//      calls (setNumInputs, setNumOutputs, canProcessReplacing, isSynth,
//      setUniqueID, ...) and override what the plug-in serves.
//   2. Define the factory, which the entry calls:
//        vst2::AudioEffect* vst2::CreateEffectInstance(vst2::audioMasterCallback host);
//      Return nullptr when the plug-in cannot be built (the host then gets
//      no effect); it must not throw.
//   3. Link the `vst2_layer` target into a MODULE library built with
//      -fvisibility=hidden: the entry (VSTPluginMain and main) is compiled
//      into the module and is its only export.
//
// The dispatcher turns opcodes into the virtual calls below and answers 0 /
// false for everything not overridden. effClose deletes the object.
//
// Threads: hosts call the dispatcher, setParameter and getParameter from
// their user-interface thread and process / processReplacing (and often
// effProcessEvents, suspend and resume) from their audio thread. The base
// classes hold no locks; what a plug-in shares between those threads it
// must guard itself. The base never allocates after construction.
#pragma once

#include "plugins/vst2/vst2_abi.h"

namespace vst2 {

class AudioEffect {
 public:
  AudioEffect(audioMasterCallback host, VstInt32 numPrograms, VstInt32 numParams);
  virtual ~AudioEffect();
  AudioEffect(const AudioEffect&) = delete;
  AudioEffect& operator=(const AudioEffect&) = delete;

  AEffect* getAeffect() { return &cEffect_; }
  audioMasterCallback getHostCallback() const { return host_; }

  // Opcode entry; derived classes may extend it and fall back to the base.
  virtual VstIntPtr dispatcher(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                               float opt);

  // Life cycle.
  virtual void open() {}
  virtual void close() {}
  virtual void suspend() {}
  virtual void resume() {}
  virtual void setSampleRate(float rate) { sampleRate_ = rate; }
  virtual void setBlockSize(VstInt32 size) { blockSize_ = size; }
  float getSampleRate() const { return sampleRate_; }
  VstInt32 getBlockSize() const { return blockSize_; }

  // Programs.
  virtual void setProgram(VstInt32 program) { curProgram_ = program; }
  virtual VstInt32 getProgram() { return curProgram_; }
  virtual void setProgramName(const char* /*name*/) {}
  virtual void getProgramName(char* name) { name[0] = 0; }

  // Parameters (host values 0 ... 1). Strings are written into buffers of
  // kVstExtMaxParamStrLen bytes at most.
  virtual void setParameter(VstInt32 /*index*/, float /*value*/) {}
  virtual float getParameter(VstInt32 /*index*/) { return 0; }
  virtual void getParameterLabel(VstInt32 /*index*/, char* /*label*/) {}
  virtual void getParameterDisplay(VstInt32 /*index*/, char* /*text*/) {}
  virtual void getParameterName(VstInt32 /*index*/, char* /*text*/) {}
  virtual float getVu() { return 0; }

  // State chunks (effGetChunk / effSetChunk). getChunk points *data at a
  // buffer the plug-in owns (valid until the next call) and answers its
  // size, 0 for none. setChunk answers 1 when it took the chunk, 0 when it
  // changed nothing. isPreset: the current program only, else the bank.
  virtual VstInt32 getChunk(void** /*data*/, bool /*isPreset*/) { return 0; }
  virtual VstInt32 setChunk(void* /*data*/, VstInt32 /*size*/, bool /*isPreset*/) { return 0; }

  // Audio. process is the host's legacy entry; by default it renders like
  // processReplacing (the outputs are overwritten).
  virtual void process(float** inputs, float** outputs, VstInt32 sampleFrames) {
    processReplacing(inputs, outputs, sampleFrames);
  }
  virtual void processReplacing(float** inputs, float** outputs, VstInt32 sampleFrames) = 0;

  // Set-up calls, made from the derived constructor.
  void setUniqueID(VstInt32 id) { cEffect_.uniqueID = id; }
  void setNumInputs(VstInt32 n) { cEffect_.numInputs = n; }
  void setNumOutputs(VstInt32 n) { cEffect_.numOutputs = n; }
  void setInitialDelay(VstInt32 samples) { cEffect_.initialDelay = samples; }
  void setEffectVersion(VstInt32 version) { cEffect_.version = version; }
  void canProcessReplacing(bool state = true) { setFlag(effFlagsCanReplacing, state); }
  void hasVu(bool state = true) { setFlag(effFlagsHasVu, state); }
  void hasClip(bool state = true) { setFlag(effFlagsHasClip, state); }
  void canMono(bool state = true) { setFlag(effFlagsCanMono, state); }
  void isSynth(bool state = true) { setFlag(effFlagsIsSynth, state); }
  void noTail(bool state = true) { setFlag(effFlagsNoSoundInStop, state); }
  // The plug-in's state travels as opaque chunks (getChunk / setChunk)
  // instead of parameter lists.
  void programsAreChunks(bool state = true) { setFlag(effFlagsProgramChunks, state); }

  // Calls the host; 0 when there is no host callback.
  VstIntPtr callHost(VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0,
                     void* ptr = nullptr, float opt = 0);

 protected:
  void setFlag(VstInt32 flag, bool state) {
    cEffect_.flags = state ? (cEffect_.flags | flag) : (cEffect_.flags & ~flag);
  }

  audioMasterCallback host_;
  AEffect cEffect_;
  float sampleRate_ = 44100.0f;
  VstInt32 blockSize_ = 1024;
  VstInt32 curProgram_ = 0;
  VstInt32 numPrograms_;
  VstInt32 numParams_;
};

class AudioEffectX : public AudioEffect {
 public:
  AudioEffectX(audioMasterCallback host, VstInt32 numPrograms, VstInt32 numParams)
      : AudioEffect(host, numPrograms, numParams) {}

  VstIntPtr dispatcher(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                       float opt) override;

  // Events: answer 1 when the events were taken.
  virtual VstInt32 processEvents(VstEvents* /*events*/) { return 0; }
  // Asks the host to deliver MIDI (audioMasterWantMidi).
  void wantEvents(VstInt32 filter = 1) { callHost(audioMasterWantMidi, 0, filter); }

  // Parameters and programs.
  virtual bool canParameterBeAutomated(VstInt32 /*index*/) { return false; }
  virtual bool string2parameter(VstInt32 /*index*/, char* /*text*/) { return false; }
  virtual bool getProgramNameIndexed(VstInt32 /*category*/, VstInt32 /*index*/, char* /*text*/) {
    return false;
  }
  virtual bool copyProgram(VstInt32 /*destination*/) { return false; }
  virtual bool beginSetProgram() { return false; }
  virtual bool endSetProgram() { return false; }

  // Pins and category.
  virtual bool getInputProperties(VstInt32 /*index*/, VstPinProperties* /*props*/) { return false; }
  virtual bool getOutputProperties(VstInt32 /*index*/, VstPinProperties* /*props*/) { return false; }
  virtual VstInt32 getPlugCategory();

  // Identity. Names are copied into buffers of the kVstMax...Len sizes.
  virtual bool getEffectName(char* /*name*/) { return false; }
  virtual bool getVendorString(char* /*text*/) { return false; }
  virtual bool getProductString(char* /*text*/) { return false; }
  virtual VstInt32 getVendorVersion() { return 0; }
  virtual VstInt32 canDo(const char* /*text*/) { return 0; }
  // The interface version the plug-in is built for: 2300 for the 2.3 set;
  // a plug-in built for the 2.0 set answers 2.
  virtual VstInt32 getVstVersion() { return 2300; }

  // Processing state.
  virtual VstInt32 getTailSize() { return 0; }
  virtual bool setBypass(bool /*on*/) { return false; }
  virtual VstInt32 startProcess() { return 0; }
  virtual VstInt32 stopProcess() { return 0; }
  virtual void setBlockSizeAndSampleRate(VstInt32 blockSize, float rate) {
    setBlockSize(blockSize);
    setSampleRate(rate);
  }
};

// Defined by each plug-in; called by the entry.
AudioEffect* CreateEffectInstance(audioMasterCallback host);

// Copies text into a host buffer of `size` bytes, truncating, always
// terminated. Does nothing for a null buffer.
void CopyString(char* dest, const char* src, int size);

}  // namespace vst2
