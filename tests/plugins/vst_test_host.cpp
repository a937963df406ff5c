/*
 * Loads a VST 2 plug-in library, calls its entry point with the static Callback, and from then on
 * drives the effect only through the AEffect function pointers. Callback records each call the
 * plug-in makes back into calls_. While the entry runs it finds its host through the thread-local
 * g_loading, and after Load through effect->user. The expected order is Load, then Start, then
 * SendMidi or SendEvents and Render. The destructor suspends the plug-in if Start ran, closes it,
 * and only then unloads the library.
 */
#include "tests/plugins/vst_test_host.h"

#include <dlfcn.h>

#include <cstring>

namespace vsthost {
namespace {

// Set only while the entry function runs, because the effect's user field cannot point to the host
// before the effect exists.
thread_local TestHost* g_loading = nullptr;

}  // namespace

// Room for the calls a test makes, so that a plug-in calling back from its
// audio thread does not make the host's record allocate there.
TestHost::TestHost(intptr_t versionAnswer) : versionAnswer_(versionAnswer) { calls_.reserve(4096); }

// effClose has to come before dlclose, since the plug-in's close code lives in the library.
TestHost::~TestHost() {
  if (effect_) {
    if (started_) Dispatch(vst2::effMainsChanged, 0, 0);
    Dispatch(vst2::effClose);
    effect_ = nullptr;
  }
  if (lib_) dlclose(lib_);
}

intptr_t TestHost::Callback(vst2::AEffect* effect, int32_t opcode, int32_t index, intptr_t value,
                            void* /*ptr*/, float /*opt*/) {
  // A callback that no host can be found for is answered with 0 and is not recorded.
  TestHost* host = effect && effect->user ? static_cast<TestHost*>(effect->user) : g_loading;
  if (!host) return 0;
  // The 4096 slots reserved in the constructor keep this from allocating until that many calls are
  // recorded.
  host->calls_.push_back({opcode, index, value});
  switch (opcode) {
    case vst2::audioMasterVersion: return host->versionAnswer_;
    case vst2::audioMasterWantMidi: return 1;
    default: return 0;
  }
}

bool TestHost::Load(const std::string& path, const char* entryName) {
  // RTLD_NOW resolves every symbol at load time, so an unresolved symbol makes dlopen fail here
  // and not later during a call.
  lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib_) {
    error_ = std::string("dlopen failed: ") + dlerror();
    return false;
  }
  using Entry = vst2::AEffect* (*)(vst2::audioMasterCallback);
  void* sym = nullptr;
  if (entryName) {
    sym = dlsym(lib_, entryName);
  } else {
    sym = dlsym(lib_, "VSTPluginMain");
    if (!sym) sym = dlsym(lib_, "main");
  }
  if (!sym) {
    error_ = "no entry point";
    return false;
  }
  Entry entry;
  // memcpy turns the object pointer returned by dlsym into a function pointer without a cast
  // between the two kinds.
  std::memcpy(&entry, &sym, sizeof(entry));
  g_loading = this;
  effect_ = entry(&TestHost::Callback);
  g_loading = nullptr;
  if (!effect_) {
    error_ = "entry returned no effect";
    return false;
  }
  if (effect_->magic != vst2::kEffectMagic) {
    error_ = "bad magic";
    // Clearing effect_ stops the destructor from dispatching to the rejected effect, but the
    // library stays loaded until then.
    effect_ = nullptr;
    return false;
  }
  effect_->user = this;
  return true;
}

intptr_t TestHost::Dispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
  // Dereferences effect_ without a check, so Load must have succeeded first.
  return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
}

std::string TestHost::GetString(int32_t opcode, int32_t index, intptr_t value, const char* fill) {
  char buf[256];
  std::memset(buf, 0, sizeof(buf));
  // strncpy into 255 bytes of a zeroed buffer leaves at least the last byte as the terminator.
  std::strncpy(buf, fill, sizeof(buf) - 1);
  Dispatch(opcode, index, value, buf);
  // Terminates the string again in case the plug-in filled all 256 bytes.
  buf[sizeof(buf) - 1] = 0;
  return buf;
}

void TestHost::Start(float sampleRate, int32_t blockSize) {
  Dispatch(vst2::effOpen);
  Dispatch(vst2::effSetSampleRate, 0, 0, nullptr, sampleRate);
  Dispatch(vst2::effSetBlockSize, 0, blockSize);
  Dispatch(vst2::effMainsChanged, 0, 1);
  started_ = true;
}

intptr_t TestHost::SendEvents(const std::vector<vst2::VstEvent*>& events) {
  // VstEvents ends in a variable-length array of pointers.
  const size_t n = events.size();
  // The formula treats the struct as already holding two event pointers; for n = 5 it adds 3 more
  // pointer slots. The vector starts zeroed.
  std::vector<unsigned char> mem(sizeof(vst2::VstEvents) + (n > 2 ? n - 2 : 0) * sizeof(void*));
  auto* list = reinterpret_cast<vst2::VstEvents*>(mem.data());
  list->numEvents = static_cast<int32_t>(n);
  list->reserved = 0;
  for (size_t i = 0; i < n; ++i) list->events[i] = events[i];
  return Dispatch(vst2::effProcessEvents, 0, 0, list);
}

intptr_t TestHost::SendMidi(const std::vector<Midi>& events) {
  // The records stay alive until SendEvents returns, which is as long as the pointers in the list
  // must stay valid.
  std::vector<vst2::VstMidiEvent> records(events.size());
  std::vector<vst2::VstEvent*> ptrs;
  for (size_t i = 0; i < events.size(); ++i) {
    vst2::VstMidiEvent& r = records[i];
    // Every field not set below stays zero.
    std::memset(&r, 0, sizeof(r));
    r.type = vst2::kVstMidiType;
    r.byteSize = sizeof(r);
    r.deltaFrames = events[i].deltaFrames;
    r.midiData[0] = static_cast<char>(events[i].status);
    r.midiData[1] = static_cast<char>(events[i].data1);
    r.midiData[2] = static_cast<char>(events[i].data2);
    ptrs.push_back(reinterpret_cast<vst2::VstEvent*>(&r));
  }
  return SendEvents(ptrs);
}

void TestHost::Render(int32_t n, bool legacyProcess) {
  constexpr float kGuard = 12345.0f;
  // One guard slot is added past n frames; when n ≤ 0 the buffers hold only that slot.
  left_.assign(static_cast<size_t>(n > 0 ? n : 0) + 1, kGuard);
  right_.assign(left_.size(), kGuard);
  float* outs[2] = {left_.data(), right_.data()};
  float in0 = 0, in1 = 0;
  float* ins[2] = {&in0, &in1};
  if (legacyProcess) effect_->process(effect_, ins, outs, n);
  else effect_->processReplacing(effect_, ins, outs, n);
  // The guard after the block must survive; drop it from the view.
  if (left_.back() != kGuard || right_.back() != kGuard) error_ = "output overrun";
  // The guard is removed only after it has been checked, so left() and right() hold exactly max(n,
  // 0) samples.
  left_.pop_back();
  right_.pop_back();
}

}  // namespace vsthost
