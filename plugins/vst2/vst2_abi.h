// The VST 2 binary interface between a host and a plug-in library: records,
// opcode numbers and flags, written from the interface's published layout.
//
// Usage: a host dlopen()s the plug-in, looks up "VSTPluginMain" (or "main"),
// calls it with its host callback and drives the returned AEffect through
// dispatcher / processReplacing / setParameter / getParameter. Plug-in code
// normally uses the AudioEffectX base class in audio_effect.h instead of
// these records directly; the test host uses them as a host would.
//
// Everything here is plain data: no allocation, no locks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vst2 {

using VstInt32 = int32_t;
using VstIntPtr = intptr_t;

struct AEffect;

// The host callback: (effect, opcode, index, value, ptr, opt).
using audioMasterCallback = VstIntPtr (*)(AEffect*, VstInt32, VstInt32, VstIntPtr, void*, float);
using AEffectDispatcherProc = VstIntPtr (*)(AEffect*, VstInt32, VstInt32, VstIntPtr, void*, float);
using AEffectProcessProc = void (*)(AEffect*, float**, float**, VstInt32);
using AEffectProcessDoubleProc = void (*)(AEffect*, double**, double**, VstInt32);
using AEffectSetParameterProc = void (*)(AEffect*, VstInt32, float);
using AEffectGetParameterProc = float (*)(AEffect*, VstInt32);

constexpr VstInt32 FourCharCode(char a, char b, char c, char d) {
  return static_cast<VstInt32>((static_cast<uint32_t>(static_cast<unsigned char>(a)) << 24) |
                               (static_cast<uint32_t>(static_cast<unsigned char>(b)) << 16) |
                               (static_cast<uint32_t>(static_cast<unsigned char>(c)) << 8) |
                               static_cast<uint32_t>(static_cast<unsigned char>(d)));
}

// Magic number at the start of every AEffect ('VstP').
constexpr VstInt32 kEffectMagic = FourCharCode('V', 's', 't', 'P');

// The record a plug-in hands to its host (natural alignment, 8-byte pointers
// on x86-64: 192 bytes).
struct AEffect {
  VstInt32 magic;
  AEffectDispatcherProc dispatcher;
  AEffectProcessProc process;  // accumulating call of VST 1, still filled
  AEffectSetParameterProc setParameter;
  AEffectGetParameterProc getParameter;
  VstInt32 numPrograms;
  VstInt32 numParams;
  VstInt32 numInputs;
  VstInt32 numOutputs;
  VstInt32 flags;
  VstIntPtr resvd1;
  VstIntPtr resvd2;
  VstInt32 initialDelay;
  VstInt32 realQualities;
  VstInt32 offQualities;
  float ioRatio;
  void* object;  // the plug-in object behind this record
  void* user;    // free for the host
  VstInt32 uniqueID;
  VstInt32 version;
  AEffectProcessProc processReplacing;
  AEffectProcessDoubleProc processDoubleReplacing;
  char future[56];
};

#if INTPTR_MAX == INT64_MAX
static_assert(offsetof(AEffect, dispatcher) == 8);
static_assert(offsetof(AEffect, numPrograms) == 40);
static_assert(offsetof(AEffect, flags) == 56);
static_assert(offsetof(AEffect, initialDelay) == 80);
static_assert(offsetof(AEffect, object) == 96);
static_assert(offsetof(AEffect, uniqueID) == 112);
static_assert(offsetof(AEffect, processReplacing) == 120);
static_assert(sizeof(AEffect) == 192);
#endif

// AEffect::flags.
enum : VstInt32 {
  effFlagsHasEditor = 1 << 0,
  effFlagsHasClip = 1 << 1,
  effFlagsHasVu = 1 << 2,
  effFlagsCanMono = 1 << 3,
  effFlagsCanReplacing = 1 << 4,
  effFlagsProgramChunks = 1 << 5,
  effFlagsIsSynth = 1 << 8,
  effFlagsNoSoundInStop = 1 << 9,
  effFlagsCanDoubleReplacing = 1 << 12,
};

// Host -> plug-in opcodes (dispatcher). 0 ... 24 are the VST 1 set, up to 58
// the 2.0 set, up to 68 the 2.1/2.2 additions, up to 76 the 2.3 additions.
enum : VstInt32 {
  effOpen = 0,
  effClose = 1,
  effSetProgram = 2,          // value = program
  effGetProgram = 3,          // returns the current program
  effSetProgramName = 4,      // ptr = name
  effGetProgramName = 5,      // ptr = buffer (kVstMaxProgNameLen)
  effGetParamLabel = 6,       // index, ptr = buffer
  effGetParamDisplay = 7,     // index, ptr = buffer
  effGetParamName = 8,        // index, ptr = buffer
  effGetVu = 9,               // returns vu * 32767
  effSetSampleRate = 10,      // opt = rate
  effSetBlockSize = 11,       // value = block size
  effMainsChanged = 12,       // value = 0 (suspend) or 1 (resume)
  effEditGetRect = 13,
  effEditOpen = 14,
  effEditClose = 15,
  effEditDraw = 16,
  effEditMouse = 17,
  effEditKey = 18,
  effEditIdle = 19,
  effEditTop = 20,
  effEditSleep = 21,
  effIdentify = 22,
  effGetChunk = 23,
  effSetChunk = 24,
  effProcessEvents = 25,             // ptr = VstEvents*
  effCanBeAutomated = 26,            // index
  effString2Parameter = 27,          // index, ptr = text
  effGetNumProgramCategories = 28,
  effGetProgramNameIndexed = 29,     // index = program, value = category, ptr = buffer
  effCopyProgram = 30,               // index = destination
  effConnectInput = 31,
  effConnectOutput = 32,
  effGetInputProperties = 33,        // index, ptr = VstPinProperties*
  effGetOutputProperties = 34,       // index, ptr = VstPinProperties*
  effGetPlugCategory = 35,
  effGetCurrentPosition = 36,
  effGetDestinationBuffer = 37,
  effOfflineNotify = 38,
  effOfflinePrepare = 39,
  effOfflineRun = 40,
  effProcessVarIo = 41,
  effSetSpeakerArrangement = 42,
  effSetBlockSizeAndSampleRate = 43, // value = block size, opt = rate
  effSetBypass = 44,                 // value = on/off
  effGetEffectName = 45,             // ptr = buffer (kVstMaxEffectNameLen)
  effGetErrorText = 46,
  effGetVendorString = 47,           // ptr = buffer (kVstMaxVendorStrLen)
  effGetProductString = 48,          // ptr = buffer (kVstMaxProductStrLen)
  effGetVendorVersion = 49,
  effVendorSpecific = 50,
  effCanDo = 51,                     // ptr = text; 1 yes, -1 no, 0 unknown
  effGetTailSize = 52,
  effIdle = 53,
  effGetIcon = 54,
  effSetViewPosition = 55,
  effGetParameterProperties = 56,
  effKeysRequired = 57,
  effGetVstVersion = 58,
  effEditKeyDown = 59,
  effEditKeyUp = 60,
  effSetEditKnobMode = 61,
  effGetMidiProgramName = 62,
  effGetCurrentMidiProgram = 63,
  effGetMidiProgramCategory = 64,
  effHasMidiProgramsChanged = 65,
  effGetMidiKeyName = 66,
  effBeginSetProgram = 67,
  effEndSetProgram = 68,
  effGetSpeakerArrangement = 69,
  effShellGetNextPlugin = 70,
  effStartProcess = 71,
  effStopProcess = 72,
  effSetTotalSampleToProcess = 73,
  effSetPanLaw = 74,
  effBeginLoadBank = 75,
  effBeginLoadProgram = 76,
};

// Plug-in -> host opcodes (host callback). The plug-ins use only the first
// few; the others are listed for test hosts.
enum : VstInt32 {
  audioMasterAutomate = 0,
  audioMasterVersion = 1,
  audioMasterCurrentId = 2,
  audioMasterIdle = 3,
  audioMasterPinConnected = 4,
  audioMasterWantMidi = 6,  // value = 1
  audioMasterGetTime = 7,
  audioMasterProcessEvents = 8,
  audioMasterIOChanged = 13,
  audioMasterSizeWindow = 15,
  audioMasterGetSampleRate = 16,
  audioMasterGetBlockSize = 17,
  audioMasterGetCurrentProcessLevel = 23,
  audioMasterGetVendorString = 32,
  audioMasterGetProductString = 33,
  audioMasterGetVendorVersion = 34,
  audioMasterCanDo = 37,
  audioMasterUpdateDisplay = 42,
  audioMasterBeginEdit = 43,
  audioMasterEndEdit = 44,
};

// String buffer sizes, terminating zero included. Parameter strings are
// officially 8 bytes; every current host gives at least 32, which is the
// extended limit the layer writes.
constexpr int kVstMaxProgNameLen = 24;
constexpr int kVstMaxParamStrLen = 8;
constexpr int kVstExtMaxParamStrLen = 32;
constexpr int kVstMaxVendorStrLen = 64;
constexpr int kVstMaxProductStrLen = 64;
constexpr int kVstMaxEffectNameLen = 32;

// Plug-in categories (effGetPlugCategory).
enum : VstInt32 {
  kPlugCategUnknown = 0,
  kPlugCategEffect = 1,
  kPlugCategSynth = 2,
};

// Events (effProcessEvents).
enum : VstInt32 {
  kVstMidiType = 1,
  kVstSysExType = 6,
};

struct VstEvent {
  VstInt32 type;
  VstInt32 byteSize;     // size of the record after these two fields
  VstInt32 deltaFrames;  // sample offset within the coming block
  VstInt32 flags;
  char data[16];
};

struct VstMidiEvent {
  VstInt32 type;  // kVstMidiType
  VstInt32 byteSize;
  VstInt32 deltaFrames;
  VstInt32 flags;
  VstInt32 noteLength;
  VstInt32 noteOffset;
  char midiData[4];  // status, data 1, data 2, unused
  char detune;
  char noteOffVelocity;
  char reserved1;
  char reserved2;
};
static_assert(sizeof(VstMidiEvent) == 32);
static_assert(offsetof(VstMidiEvent, midiData) == 24);

// A list of events; the array really holds numEvents pointers.
struct VstEvents {
  VstInt32 numEvents;
  VstIntPtr reserved;
  VstEvent* events[2];
};
#if INTPTR_MAX == INT64_MAX
static_assert(offsetof(VstEvents, events) == 16);
#endif

// Pin properties (effGetInputProperties / effGetOutputProperties).
enum : VstInt32 {
  kVstPinIsActive = 1 << 0,
  kVstPinIsStereo = 1 << 1,
  kVstPinUseSpeaker = 1 << 2,
};

struct VstPinProperties {
  char label[64];
  VstInt32 flags;
  VstInt32 arrangementType;
  char shortLabel[8];
  char future[48];
};
static_assert(sizeof(VstPinProperties) == 128);

}  // namespace vst2
