// The VST 2 base classes on their own: opcode routing, neutral answers,
// bounded string copies and the close protocol.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/vst2/audio_effect.h"

namespace {

using namespace vst2;

// Longer than every limit the tests query, so each string answer has to be cut short.
const std::string kLong(200, 'x');

// Every host callback opcode the Chatty plug-in makes, in order; NeutralAnswersAndRouting clears
// it before it checks what resume sends.
std::vector<int32_t> g_hostOpcodes;
VstIntPtr RecordingHost(AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float) {
  g_hostOpcodes.push_back(opcode);
  return 0;
}

// A plug-in that answers every string query with 200 characters.
class Chatty : public AudioEffectX {
 public:
  // The tests show 3 programs (effSetProgram with 3 is ignored) and 2 parameters (effGetParamName
  // with index 2 leaves the buffer alone).
  Chatty(audioMasterCallback host, bool* destroyed) : AudioEffectX(host, 3, 2), destroyed_(destroyed) {}
  ~Chatty() override {
    if (destroyed_) *destroyed_ = true;
  }
  void processReplacing(float**, float**, VstInt32 frames) override { lastFrames = frames; }
  // Every string override copies the same 200 characters, so only CopyString's limit decides what
  // the host receives.
  void getProgramName(char* name) override { CopyString(name, kLong.c_str(), kVstMaxProgNameLen); }
  void getParameterName(VstInt32, char* text) override {
    CopyString(text, kLong.c_str(), kVstExtMaxParamStrLen);
  }
  bool getEffectName(char* name) override {
    CopyString(name, kLong.c_str(), kVstMaxEffectNameLen);
    return true;
  }
  bool getVendorString(char* text) override {
    CopyString(text, kLong.c_str(), kVstMaxVendorStrLen);
    return true;
  }
  float getVu() override { return vu; }
  void suspend() override { ++suspends; }
  void resume() override {
    ++resumes;
    // Each resume asks the host for events, which the test sees as a single audioMasterWantMidi
    // after one effMainsChanged on and off.
    wantEvents();
  }
  float vu = 0;
  int suspends = 0, resumes = 0;
  // The start value -99 is one the base never passes, so the test can tell a count that was
  // clamped to 0 apart from no call at all.
  VstInt32 lastFrames = -99;

 private:
  // May be null; when set, the destructor marks it so a test can see that effClose deleted the
  // object.
  bool* destroyed_;
};

// A host buffer with guard bytes: the plug-in may write `limit` bytes.
std::string Query(AEffect* e, VstInt32 opcode, size_t limit, VstInt32 index = 0) {
  // 64 '#' guard bytes follow the allowed part, and nothing is terminated in advance.
  std::vector<char> buf(limit + 64, '#');
  e->dispatcher(e, opcode, index, 0, buf.data(), 0);
  // A byte changed at or after `limit` means the plug-in wrote past what it was allowed.
  for (size_t i = limit; i < buf.size(); ++i) EXPECT_EQ(buf[i], '#') << "overrun at " << i;
  // strnlen stops at `limit`, so a missing terminator cannot pull the guard bytes into the result.
  return std::string(buf.data(), strnlen(buf.data(), limit));
}

TEST(Vst2Layer, StringAnswersAreBoundedAndTerminated) {
  Chatty fx(&RecordingHost, nullptr);
  AEffect* e = fx.getAeffect();
  EXPECT_EQ(Query(e, effGetProgramName, kVstMaxProgNameLen).size(), 23u);
  char untouched[8] = "keep";
  // The base does not serve this opcode: it answers 0 and leaves the buffer as it was.
  EXPECT_EQ(e->dispatcher(e, effGetProgramNameIndexed, 0, 0, untouched, 0), 0);  // not served
  EXPECT_STREQ(untouched, "keep");
  EXPECT_EQ(Query(e, effGetParamName, kVstExtMaxParamStrLen, 1).size(), 31u);
  EXPECT_EQ(Query(e, effGetEffectName, kVstMaxEffectNameLen).size(), 31u);
  EXPECT_EQ(Query(e, effGetVendorString, kVstMaxVendorStrLen).size(), 63u);
  // Null buffers and out-of-range indices are ignored.
  for (VstInt32 op : {effGetProgramName, effGetParamName, effGetParamLabel, effGetParamDisplay,
                      effGetEffectName, effGetVendorString, effGetProductString, effCanDo,
                      effProcessEvents, effGetOutputProperties, effSetProgramName})
    EXPECT_EQ(e->dispatcher(e, op, 0, 0, nullptr, 0), 0) << op;
  char keep[8] = "keep";
  // Index 2 is past the two parameters, so the buffer must keep its text.
  e->dispatcher(e, effGetParamName, 2, 0, keep, 0);
  EXPECT_STREQ(keep, "keep");
}

TEST(Vst2Layer, NeutralAnswersAndRouting) {
  Chatty fx(&RecordingHost, nullptr);
  AEffect* e = fx.getAeffect();
  EXPECT_EQ(e->magic, kEffectMagic);
  EXPECT_EQ(e->object, &fx);
  EXPECT_EQ(e->dispatcher(e, effGetVstVersion, 0, 0, nullptr, 0), 2300);
  EXPECT_EQ(e->dispatcher(e, effGetPlugCategory, 0, 0, nullptr, 0), kPlugCategUnknown);
  fx.isSynth(true);
  EXPECT_EQ(e->dispatcher(e, effGetPlugCategory, 0, 0, nullptr, 0), kPlugCategSynth);
  char text[] = "receiveVstEvents";
  // Even "receiveVstEvents" gets 0 from the base, although resume asks the host for MIDI.
  EXPECT_EQ(e->dispatcher(e, effCanDo, 0, 0, text, 0), 0);
  EXPECT_EQ(e->dispatcher(e, effCanBeAutomated, 0, 0, nullptr, 0), 0);
  // An unknown opcode falls through to 0.
  EXPECT_EQ(e->dispatcher(e, 999, 0, 0, nullptr, 0), 0);
  // No chunks by default: the host's pointer is cleared, null pointers and
  // sizes out of range are refused.
  void* chunk = &fx;
  // A get with no chunk must write nullptr through the host's pointer, so the host never reads
  // stale data.
  EXPECT_EQ(e->dispatcher(e, effGetChunk, 0, 0, &chunk, 0), 0);
  EXPECT_EQ(chunk, nullptr);
  EXPECT_EQ(e->dispatcher(e, effGetChunk, 1, 0, nullptr, 0), 0);
  char blob[8] = {};
  EXPECT_EQ(e->dispatcher(e, effSetChunk, 0, sizeof(blob), blob, 0), 0);
  EXPECT_EQ(e->dispatcher(e, effSetChunk, 0, -4, blob, 0), 0);
  EXPECT_EQ(e->dispatcher(e, effSetChunk, 0, 8, nullptr, 0), 0);
  EXPECT_EQ(e->flags & effFlagsProgramChunks, 0);
  fx.programsAreChunks(true);
  EXPECT_NE(e->flags & effFlagsProgramChunks, 0);

  e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, 48000.0f);
  e->dispatcher(e, effSetBlockSize, 0, 256, nullptr, 0);
  EXPECT_EQ(fx.getSampleRate(), 48000.0f);
  EXPECT_EQ(fx.getBlockSize(), 256);
  // A single call carries both values: the block size in `value` and the rate in `opt`.
  e->dispatcher(e, effSetBlockSizeAndSampleRate, 0, 64, nullptr, 96000.0f);
  EXPECT_EQ(fx.getSampleRate(), 96000.0f);
  EXPECT_EQ(fx.getBlockSize(), 64);

  g_hostOpcodes.clear();
  // A value of 1 resumes and 0 suspends.
  e->dispatcher(e, effMainsChanged, 0, 1, nullptr, 0);
  e->dispatcher(e, effMainsChanged, 0, 0, nullptr, 0);
  EXPECT_EQ(fx.resumes, 1);
  EXPECT_EQ(fx.suspends, 1);
  EXPECT_EQ(g_hostOpcodes, std::vector<int32_t>{audioMasterWantMidi});

  // Programs outside the count are ignored by the base.
  e->dispatcher(e, effSetProgram, 0, 2, nullptr, 0);
  e->dispatcher(e, effSetProgram, 0, 3, nullptr, 0);
  e->dispatcher(e, effSetProgram, 0, -1, nullptr, 0);
  // Program 2 is accepted; 3 and -1 are outside the count of 3 and are dropped, so the program
  // stays 2.
  EXPECT_EQ(e->dispatcher(e, effGetProgram, 0, 0, nullptr, 0), 2);

  // Meter: 0 ... 1 scaled to 32767; NaN and negatives give 0, huge values are capped.
  const struct {
    float vu;
    VstIntPtr answer;
  } meters[] = {{0.5f, 16383}, {1.0f, 32767}, {-1.0f, 0}, {NAN, 0}, {1e30f, 16 * 32767}};
  for (const auto& m : meters) {
    fx.vu = m.vu;
    EXPECT_EQ(e->dispatcher(e, effGetVu, 0, 0, nullptr, 0), m.answer) << m.vu;
  }

  // Negative frame counts reach the plug-in as 0.
  float l = 0, r = 0;
  float* outs[2] = {&l, &r};
  // The -5 frames reach processReplacing as 0.
  e->processReplacing(e, outs, outs, -5);
  EXPECT_EQ(fx.lastFrames, 0);
  // Chatty overrides only processReplacing, so a lastFrames of 1 shows that the legacy process
  // call is routed there.
  e->process(e, outs, outs, 1);
  EXPECT_EQ(fx.lastFrames, 1);
}

TEST(Vst2Layer, CloseDeletesTheObjectAndNoHostIsSafe) {
  bool destroyed = false;
  auto* fx = new Chatty(nullptr, &destroyed);
  // With no host, callHost answers 0 and does not call anything.
  EXPECT_EQ(fx->callHost(audioMasterVersion), 0);
  fx->wantEvents();  // no host: nothing happens
  AEffect* e = fx->getAeffect();
  // After effClose returns 1, fx is a dangling pointer and must not be used.
  EXPECT_EQ(e->dispatcher(e, effClose, 0, 0, nullptr, 0), 1);
  EXPECT_TRUE(destroyed);
}

}  // namespace
