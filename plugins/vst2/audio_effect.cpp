/*
 * Connects hosts to plug-in objects. The constructor fills the AEffect record with trampolines,
 * and the host sees only that record. Each trampoline reads the object back from AEffect::object
 * and calls its virtual methods. AudioEffectX::dispatcher handles the 2.x opcodes and passes the
 * rest to AudioEffect::dispatcher; opcodes neither one handles answer 0. Text for the host is
 * built in a zero-filled local buffer, terminated, then copied with CopyString at the host's
 * buffer size. effClose deletes the object, and the record goes with it, since the record is a
 * member.
 */
#include "plugins/vst2/audio_effect.h"

#include <cstring>

namespace vst2 {
namespace {

// A null record gives a null object, so each trampoline below can do nothing and answer 0.
AudioEffect* ObjectOf(AEffect* e) {
  return e ? static_cast<AudioEffect*>(e->object) : nullptr;
}

VstIntPtr DispatcherTrampoline(AEffect* e, VstInt32 opcode, VstInt32 index, VstIntPtr value,
                               void* ptr, float opt) {
  AudioEffect* fx = ObjectOf(e);
  if (!fx) return 0;
  // close() runs through the dispatcher while the object is still alive, then the object is
  // deleted; the answer is 1 whatever the dispatcher returned.
  if (opcode == effClose) {
    fx->dispatcher(opcode, index, value, ptr, opt);
    delete fx;
    return 1;
  }
  return fx->dispatcher(opcode, index, value, ptr, opt);
}

void ProcessTrampoline(AEffect* e, float** inputs, float** outputs, VstInt32 frames) {
  AudioEffect* fx = ObjectOf(e);
  // Negative frame counts become 0, and a null outputs array skips the call entirely.
  if (fx && outputs) fx->process(inputs, outputs, frames < 0 ? 0 : frames);
}

void ProcessReplacingTrampoline(AEffect* e, float** inputs, float** outputs, VstInt32 frames) {
  AudioEffect* fx = ObjectOf(e);
  if (fx && outputs) fx->processReplacing(inputs, outputs, frames < 0 ? 0 : frames);
}

void SetParameterTrampoline(AEffect* e, VstInt32 index, float value) {
  if (AudioEffect* fx = ObjectOf(e)) fx->setParameter(index, value);
}

float GetParameterTrampoline(AEffect* e, VstInt32 index) {
  AudioEffect* fx = ObjectOf(e);
  return fx ? fx->getParameter(index) : 0.0f;
}

}  // namespace

// Example: with size 24 and a 30-character src, n becomes 23, so 23 bytes are copied and dest[23]
// is set to 0. With size 1 only the terminator is written.
void CopyString(char* dest, const char* src, int size) {
  if (!dest || size <= 0) return;
  if (!src) src = "";
  size_t n = std::strlen(src);
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  std::memcpy(dest, src, n);
  dest[n] = 0;
}

AudioEffect::AudioEffect(audioMasterCallback host, VstInt32 numPrograms, VstInt32 numParams)
    : host_(host), numPrograms_(numPrograms), numParams_(numParams) {
  // Zeroing first leaves flags, the reserved fields, processDoubleReplacing and future at 0; the
  // set-up calls then only add or clear flag bits.
  std::memset(&cEffect_, 0, sizeof(cEffect_));
  cEffect_.magic = kEffectMagic;
  cEffect_.dispatcher = DispatcherTrampoline;
  cEffect_.process = ProcessTrampoline;
  cEffect_.setParameter = SetParameterTrampoline;
  cEffect_.getParameter = GetParameterTrampoline;
  cEffect_.numPrograms = numPrograms;
  cEffect_.numParams = numParams;
  // Stereo in and out until the derived constructor calls setNumInputs or setNumOutputs.
  cEffect_.numInputs = 2;
  cEffect_.numOutputs = 2;
  cEffect_.ioRatio = 1.0f;
  cEffect_.object = this;
  cEffect_.version = 1;
  cEffect_.processReplacing = ProcessReplacingTrampoline;
}

AudioEffect::~AudioEffect() { cEffect_.object = nullptr; }

VstIntPtr AudioEffect::callHost(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                                float opt) {
  return host_ ? host_(&cEffect_, opcode, index, value, ptr, opt) : 0;
}

VstIntPtr AudioEffect::dispatcher(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                                  float opt) {
  char* text = static_cast<char*>(ptr);
  switch (opcode) {
    case effOpen: open(); return 0;
    case effClose: close(); return 0;
    case effSetProgram:
      // Program numbers outside 0 ... numPrograms_-1 are dropped without calling setProgram.
      if (value >= 0 && value < numPrograms_) setProgram(static_cast<VstInt32>(value));
      return 0;
    case effGetProgram: return getProgram();
    case effSetProgramName:
      if (text) {
        // Bounded copy: a host string without terminator stops here.
        char name[kVstMaxProgNameLen];
        CopyString(name, text, kVstMaxProgNameLen);
        setProgramName(name);
      }
      return 0;
    case effGetProgramName:
      if (text) {
        // The zero fill gives an empty name when the override writes nothing. The next line
        // terminates a name that fills all 24 bytes.
        char name[kVstMaxProgNameLen] = {};
        getProgramName(name);
        name[kVstMaxProgNameLen - 1] = 0;
        CopyString(text, name, kVstMaxProgNameLen);
      }
      return 0;
    case effGetParamLabel:
    case effGetParamDisplay:
    case effGetParamName:
      if (text) {
        char buf[kVstExtMaxParamStrLen] = {};
        if (index >= 0 && index < numParams_) {
          if (opcode == effGetParamLabel) getParameterLabel(index, buf);
          else if (opcode == effGetParamDisplay) getParameterDisplay(index, buf);
          else getParameterName(index, buf);
        }
        buf[kVstExtMaxParamStrLen - 1] = 0;
        // Out-of-range indices leave the host's buffer untouched.
        if (index >= 0 && index < numParams_) CopyString(text, buf, kVstExtMaxParamStrLen);
      }
      return 0;
    case effGetVu: {
      // Meter level 0 ... 1 (a little headroom above) as an integer, 1 = 32767.
      const float vu = getVu();
      if (!(vu > 0.0f)) return 0;
      // Example: vu 0.5 gives 16383 (16383.5 truncated), and vu 20 is limited to 16 * 32767 =
      // 524272. NaN, zero and negative levels fail the test above and answer 0.
      return static_cast<VstIntPtr>((vu < 16.0f ? vu : 16.0f) * 32767.0f);
    }
    case effGetChunk:
      if (!ptr) return 0;
      *static_cast<void**>(ptr) = nullptr;
      return getChunk(static_cast<void**>(ptr), index != 0);
    case effSetChunk:
      // value is the chunk size. Zero, negative sizes and sizes above the VstInt32 range are
      // refused before the narrowing cast.
      if (!ptr || value <= 0 || value > 0x7fffffff) return 0;
      return setChunk(ptr, static_cast<VstInt32>(value), index != 0);
    case effSetSampleRate: setSampleRate(opt); return 0;
    case effSetBlockSize: setBlockSize(static_cast<VstInt32>(value)); return 0;
    case effMainsChanged:
      // A nonzero value resumes; zero suspends.
      if (value) resume();
      else suspend();
      return 0;
    default: return 0;
  }
}

VstInt32 AudioEffectX::getPlugCategory() {
  // A plug-in that called isSynth() reports the synth category; all others report unknown.
  return (cEffect_.flags & effFlagsIsSynth) ? kPlugCategSynth : kPlugCategUnknown;
}

VstIntPtr AudioEffectX::dispatcher(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                                   float opt) {
  char* text = static_cast<char*>(ptr);
  switch (opcode) {
    case effProcessEvents:
      return ptr ? processEvents(static_cast<VstEvents*>(ptr)) : 0;
    case effCanBeAutomated: return canParameterBeAutomated(index) ? 1 : 0;
    case effString2Parameter:
      return (text && index >= 0 && index < numParams_) ? string2parameter(index, text) : 0;
    case effGetProgramNameIndexed:
      if (!text) return 0;
      {
        char name[kVstMaxProgNameLen] = {};
        // The category comes from value and the program from index, in that order.
        if (!getProgramNameIndexed(static_cast<VstInt32>(value), index, name)) return 0;
        name[kVstMaxProgNameLen - 1] = 0;
        CopyString(text, name, kVstMaxProgNameLen);
        return 1;
      }
    case effCopyProgram: return copyProgram(index) ? 1 : 0;
    case effGetInputProperties:
      return ptr ? getInputProperties(index, static_cast<VstPinProperties*>(ptr)) : 0;
    case effGetOutputProperties:
      return ptr ? getOutputProperties(index, static_cast<VstPinProperties*>(ptr)) : 0;
    case effGetPlugCategory: return getPlugCategory();
    case effSetBlockSizeAndSampleRate:
      setBlockSizeAndSampleRate(static_cast<VstInt32>(value), opt);
      return 0;
    case effSetBypass: return setBypass(value != 0) ? 1 : 0;
    case effGetEffectName:
    case effGetVendorString:
    case effGetProductString:
      if (!text) return 0;
      {
        // buf is sized for the largest of the three strings, so an effect name is cut to 32 bytes
        // while vendor and product strings get 64.
        const int size = opcode == effGetEffectName ? kVstMaxEffectNameLen : kVstMaxVendorStrLen;
        char buf[kVstMaxVendorStrLen] = {};
        bool ok = opcode == effGetEffectName     ? getEffectName(buf)
                  : opcode == effGetVendorString ? getVendorString(buf)
                                                 : getProductString(buf);
        if (!ok) return 0;
        buf[size - 1] = 0;
        CopyString(text, buf, size);
        return 1;
      }
    case effGetVendorVersion: return getVendorVersion();
    case effCanDo: return text ? canDo(text) : 0;
    case effGetTailSize: return getTailSize();
    case effGetVstVersion: return getVstVersion();
    case effBeginSetProgram: return beginSetProgram() ? 1 : 0;
    case effEndSetProgram: return endSetProgram() ? 1 : 0;
    case effStartProcess: return startProcess();
    case effStopProcess: return stopProcess();
    // Everything else, including the VST 1 opcodes, goes to the base dispatcher.
    default: return AudioEffect::dispatcher(opcode, index, value, ptr, opt);
  }
}

}  // namespace vst2
