#include "plugins/Obelune_Cmpr/a_cmpr.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace obelune {
namespace {

struct ParamDesc {
  float minimum;
  float range;  // maximum - minimum
  const char* name;
  const char* label;
};

// Host values 0 ... 1 map linearly onto minimum + x * range.
constexpr ParamDesc kParams[kCmprParamCount] = {
    {-80.0f, 80.0f, "Treshold", "Db"},
    {10.0f, 290.0f, "Release", "ms"},
    {0.0f, 3000.0f, "In HiPass F", "Hz"},
    {0.0f, 24000.0f, "In LowPass F", "Hz"},
    {10.0f, 23990.0f, "Wah F min", "Hz"},
    {10.0f, 23990.0f, "Wah F max", "Hz"},
    {10.0f, 1990.0f, "Out HiPass F", "Hz"},
    {0.0f, 30.0f, "Peak/RMS", "dB"},
    {-20.0f, 20.0f, "Out Vol", "dB"},
    {0.5f, 99.5f, "Pre-Fade", "ms"},
    {0.0f, 12.0f, "Peak/RMS ovld en", "dB"},
    {0.0f, 1.0f, "Cmpr Mode", ""},
    {0.0f, 3.5f, "aux chnl", "mode"},
};

constexpr const char* kAuxWords[4] = {"R=L", "R=Detector", "R=GainRed", "R=WahPos"};

// The folder holding this library, found from one of its own addresses.
std::string LibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) == 0 || !info.dli_fname) return "./";
  std::string path(info.dli_fname);
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// Flush-to-zero and denormals-are-zero for the duration of a processing call.
class ScopedDenormalMode {
 public:
  ScopedDenormalMode() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
  ~ScopedDenormalMode() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
};

}  // namespace

ACmpr::ACmpr(vst2::audioMasterCallback host) : AudioEffectX(host, kCmprPrograms, kCmprParamCount) {
  setNumInputs(2);
  setNumOutputs(2);
  hasVu(true);
  canProcessReplacing(true);
  canMono(true);
  setUniqueID(vst2::FourCharCode('W', 'q', '7', 'k'));

  float defaults[kCmprParamCount];
  CmprDefaultParams(defaults);
  for (int i = 0; i < kCmprParamCount; ++i) values_[i].store(defaults[i]);

  for (int p = 0; p < kCmprPrograms; ++p)
    std::snprintf(programNames_[p], kCmprProgramNameLen, "<empty%d>", p);

  // The plug-in folder is the library's folder followed by "DUra1/"; its
  // "lastprg.txt" names the program for good.
  pluginFolder_ = LibraryFolder() + "DUra1/";
  if (FILE* f = std::fopen((pluginFolder_ + "lastprg.txt").c_str(), "r")) {
    char line[191] = {};
    long number = 0;
    if (std::fgets(line, sizeof line, f) && std::sscanf(line, "%ld", &number) == 1 && number >= 0 &&
        number < kCmprPrograms)
      currentProgram_ = static_cast<int>(number);
    std::fclose(f);
  }

  if (const char* dir = std::getenv("OBELUNE_DUMP_DIR")) {
    struct stat st{};
    if (dir[0] != 0 && stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) dumpDir_ = dir;
  }

  for (auto& b : blocks_) {
    b.reset(new (std::nothrow) ChannelPair);
    if (!b) return;  // no channels: valid() stays false
    std::memset(static_cast<void*>(b.get()), 0, sizeof(ChannelPair));
  }
  // Block 0 is configured here, before any audio, and becomes active.
  float v[kCmprParamCount];
  for (int i = 0; i < kCmprParamCount; ++i) v[i] = values_[i].load();
  const char* dump = dumpDir_.empty() ? nullptr : dumpDir_.c_str();
  ResetCmprChannel(&blocks_[0]->left, v, rate_.load(), dump);
  ResetCmprChannel(&blocks_[0]->right, v, rate_.load(), dump);
  active_ = blocks_[0].get();
  free_[freeCount_++] = blocks_[1].get();
  free_[freeCount_++] = blocks_[2].get();
  ready_ = true;
}

ACmpr::~ACmpr() = default;

ChannelPair* ACmpr::AcquireSpare() {
  if (freeCount_ > 0) return free_[--freeCount_];
  if (ChannelPair* r = retired_.exchange(nullptr, std::memory_order_acq_rel)) return r;
  // The only other place a block can be: published but not yet taken.
  return pending_.exchange(nullptr, std::memory_order_acq_rel);
}

void ACmpr::Rebuild() {
  // active_ belongs to the audio thread once processing runs; the
  // user-interface side asks the construction-time flag instead.
  if (!ready_) return;
  std::lock_guard<std::mutex> lock(uiLock_);
  ChannelPair* b = AcquireSpare();
  if (!b) return;
  float v[kCmprParamCount];
  for (int i = 0; i < kCmprParamCount; ++i) v[i] = values_[i].load();
  const char* dump = dumpDir_.empty() ? nullptr : dumpDir_.c_str();
  ResetCmprChannel(&b->left, v, rate_.load(), dump);
  ResetCmprChannel(&b->right, v, rate_.load(), dump);
  if (ChannelPair* old = pending_.exchange(b, std::memory_order_acq_rel)) free_[freeCount_++] = old;
}

void ACmpr::setParameter(vst2::VstInt32 index, float x) {
  if (index < 0 || index >= kCmprParamCount || !std::isfinite(x)) return;
  x = std::fmin(std::fmax(x, 0.0f), 1.0f);
  values_[index].store(kParams[index].minimum + x * kParams[index].range);
  Rebuild();
}

float ACmpr::getParameter(vst2::VstInt32 index) {
  if (index < 0 || index >= kCmprParamCount) return 0.0f;
  return (values_[index].load() - kParams[index].minimum) / kParams[index].range;
}

void ACmpr::setSampleRate(float rate) {
  AudioEffectX::setSampleRate(rate);
  // A host may open the plug-in with rate 0 while scanning: keep computing
  // at the last usable rate then.
  if (!std::isfinite(rate) || rate <= 0.0f || rate > kCmprMaxRate) return;
  if (static_cast<double>(rate) == rate_.load()) return;
  rate_.store(rate);
  Rebuild();
}

void ACmpr::processReplacing(float** inputs, float** outputs, vst2::VstInt32 n) {
  if (n <= 0 || !outputs || !outputs[0] || !outputs[1]) return;
  if (!active_ || !inputs || !inputs[0] || !inputs[1]) {
    std::memset(outputs[0], 0, sizeof(float) * static_cast<size_t>(n));
    std::memset(outputs[1], 0, sizeof(float) * static_cast<size_t>(n));
    return;
  }
  // Take over a freshly reset pair, once the previous one has been collected.
  if (retired_.load(std::memory_order_acquire) == nullptr) {
    if (ChannelPair* p = pending_.exchange(nullptr, std::memory_order_acq_rel)) {
      retired_.store(active_, std::memory_order_release);
      active_ = p;
    }
  }
  ScopedDenormalMode denormals;
  if (leftSuspended_.load(std::memory_order_acquire))
    std::memset(outputs[0], 0, sizeof(float) * static_cast<size_t>(n));
  else
    ProcessCmprChannel(&active_->left, inputs[0], outputs[0], n, &noise_);
  ProcessCmprChannel(&active_->right, inputs[1], outputs[1], n, &noise_);
  // The signal path never writes a VU value: what the host reads stays 0.
  vu_.store(0.0f, std::memory_order_relaxed);
}

void ACmpr::getProgramName(char* name) {
  vst2::CopyString(name, programNames_[currentProgram_], vst2::kVstMaxProgNameLen);
}

void ACmpr::getParameterLabel(vst2::VstInt32 index, char* label) {
  if (index < 0 || index >= kCmprParamCount) return;
  vst2::CopyString(label, kParams[index].label, vst2::kVstExtMaxParamStrLen);
}

void ACmpr::getParameterDisplay(vst2::VstInt32 index, char* text) {
  if (index < 0 || index >= kCmprParamCount) return;
  const float v = values_[index].load();
  char buf[32];
  if (index == kCmprMode) {
    std::snprintf(buf, sizeof buf, "%s", v <= 0.5f ? "Soft" : "Hard");
  } else if (index == kAuxChnl) {
    const int mode = std::min(std::max(static_cast<int>(std::trunc(v + 0.01)), 0), 3);
    std::snprintf(buf, sizeof buf, "%s", kAuxWords[mode]);
  } else {
    std::snprintf(buf, sizeof buf, "(%g)", static_cast<double>(v));
  }
  vst2::CopyString(text, buf, vst2::kVstExtMaxParamStrLen);
}

void ACmpr::getParameterName(vst2::VstInt32 index, char* text) {
  if (index < 0 || index >= kCmprParamCount) return;
  vst2::CopyString(text, kParams[index].name, vst2::kVstExtMaxParamStrLen);
}

float ACmpr::getVu() { return vu_.exchange(0.0f); }

}  // namespace obelune

vst2::AudioEffect* vst2::CreateEffectInstance(vst2::audioMasterCallback host) {
  auto* effect = new (std::nothrow) obelune::ACmpr(host);
  if (effect && !effect->valid()) {
    delete effect;
    return nullptr;
  }
  return effect;
}
