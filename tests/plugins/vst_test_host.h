// A minimal VST 2 host for tests: loads a plug-in library with dlopen, finds
// its entry (VSTPluginMain, else main), and drives the plug-in only through
// the binary interface, as a real host does.
//
// Usage:
//   vsthost::TestHost host;                    // answers 2400 to audioMasterVersion
//   ASSERT_TRUE(host.Load(path)) << host.error();
//   host.Start(44100, 512);                    // open, rate, block size, resume
//   host.SendMidi({{0x90, 69, 100, 0}});       // note on at offset 0
//   host.Render(512);                          // processReplacing into host.left()/right()
// The destructor suspends and closes the plug-in (effClose) and unloads it.
// One TestHost per thread at a time while loading (the callback finds its
// host through a thread-local pointer until the effect exists).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/vst2/vst2_abi.h"

namespace vsthost {

struct Midi {
  uint8_t status, data1, data2;
  int32_t deltaFrames;
};

struct HostCall {
  int32_t opcode;
  int32_t index;
  intptr_t value;
};

class TestHost {
 public:
  explicit TestHost(intptr_t versionAnswer = 2400);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Loads the library and calls its entry. entryName = nullptr looks up
  // "VSTPluginMain" and then "main". False with error() when the library or
  // the entry is missing or the entry returns no effect.
  bool Load(const std::string& path, const char* entryName = nullptr);
  const std::string& error() const { return error_; }
  vst2::AEffect* effect() const { return effect_; }
  void* library() const { return lib_; }

  intptr_t Dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr,
                    float opt = 0.0f);
  // A string opcode into a 256-byte buffer pre-filled with `fill`.
  std::string GetString(int32_t opcode, int32_t index = 0, intptr_t value = 0,
                        const char* fill = "");
  void SetParameter(int32_t index, float value) { effect_->setParameter(effect_, index, value); }
  float GetParameter(int32_t index) { return effect_->getParameter(effect_, index); }

  // effOpen, sample rate, block size, resume.
  void Start(float sampleRate, int32_t blockSize);
  // Sends one effProcessEvents list; returns the plug-in's answer.
  intptr_t SendMidi(const std::vector<Midi>& events);
  // Sends arbitrary prepared events.
  intptr_t SendEvents(const std::vector<vst2::VstEvent*>& events);
  // Renders n frames with processReplacing (or the legacy process) into
  // left() / right(), which are pre-filled with a guard value.
  void Render(int32_t n, bool legacyProcess = false);
  const std::vector<float>& left() const { return left_; }
  const std::vector<float>& right() const { return right_; }

  // Host callback calls made by the plug-in so far.
  const std::vector<HostCall>& calls() const { return calls_; }
  intptr_t versionAnswer() const { return versionAnswer_; }

 private:
  static intptr_t Callback(vst2::AEffect* effect, int32_t opcode, int32_t index, intptr_t value,
                           void* ptr, float opt);
  intptr_t versionAnswer_;
  void* lib_ = nullptr;
  vst2::AEffect* effect_ = nullptr;
  bool started_ = false;
  std::string error_;
  std::vector<HostCall> calls_;
  std::vector<float> left_, right_;
};

}  // namespace vsthost
