#include "plugins/Obelune_Cmpr/a_cmpr.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cerrno>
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

  engine_.reset(new (std::nothrow) CmprStereo);
  designer_.reset(new (std::nothrow) CmprDesigner);
  if (!engine_ || !designer_) return;  // valid() stays false
  std::memset(static_cast<void*>(designer_.get()), 0, sizeof(CmprDesigner));
  // The first design is made here, before any audio.
  float v[kCmprParamCount];
  LoadValues(v);
  const char* dump = dumpDir_.empty() ? nullptr : dumpDir_.c_str();
  DesignCmprLong(designer_.get(), v, rate_.load(), dump, &lastDesign_);
  InitCmprStereo(engine_.get(), v, lastDesign_);
  for (auto& d : designs_) free_[freeCount_++] = &d;
  setInitialDelay(static_cast<vst2::VstInt32>(lastDesign_.lookAhead));

  if (sem_init(&wake_, 0, 0) != 0) return;
  semReady_ = true;
  try {
    helper_ = std::thread([this] { HelperLoop(); });
  } catch (...) {
    return;
  }
  ready_ = true;
}

ACmpr::~ACmpr() {
  if (helper_.joinable()) {
    stop_.store(true);
    sem_post(&wake_);
    helper_.join();
  }
  if (semReady_) sem_destroy(&wake_);
}

void ACmpr::LoadValues(float v[kCmprParamCount]) const {
  for (int i = 0; i < kCmprParamCount; ++i) v[i] = values_[i].load(std::memory_order_relaxed);
}

void ACmpr::HelperLoop() {
  for (;;) {
    while (sem_wait(&wake_) != 0 && errno == EINTR) {
    }
    if (stop_.load()) return;
    DesignNow();
  }
}

void ACmpr::DesignNow() {
  std::lock_guard<std::mutex> lock(designLock_);
  if (CmprLongDesign* r = retired_.exchange(nullptr, std::memory_order_acq_rel)) free_[freeCount_++] = r;
  float v[kCmprParamCount];
  LoadValues(v);
  const double rate = rate_.load();
  // Design only when a length or the rate moved.
  const uint32_t lookAhead = CmprLookAheadSamples(v[kPreFade], rate);
  const double r = std::trunc(static_cast<double>(v[kRelease]) * 0.001 * rate);
  const uint32_t release = static_cast<uint32_t>(std::clamp(r, 0.0, 65536.0));
  if (lookAhead == lastDesign_.lookAhead && release == lastDesign_.release && rate == lastDesign_.rate)
    return;
  CmprLongDesign* d =
      freeCount_ > 0 ? free_[--freeCount_] : pending_.exchange(nullptr, std::memory_order_acq_rel);
  if (!d) return;  // cannot happen: three records, at most two away
  DesignCmprLong(designer_.get(), v, rate, dumpDir_.empty() ? nullptr : dumpDir_.c_str(), d);
  lastDesign_ = *d;
  if (CmprLongDesign* old = pending_.exchange(d, std::memory_order_acq_rel)) free_[freeCount_++] = old;
}

void ACmpr::UpdateLatency() {
  const auto delay =
      static_cast<vst2::VstInt32>(CmprLookAheadSamples(values_[kPreFade].load(), rate_.load()));
  if (delay == cEffect_.initialDelay) return;
  setInitialDelay(delay);
  // From inside process (a host sending the value on its audio thread) the
  // report waits for the next dispatcher call.
  if (inProcess_.load() != 0 && pthread_equal(processThread_.load(), pthread_self()))
    latencyPending_.store(true);
  else
    callHost(vst2::audioMasterIOChanged);
}

vst2::VstIntPtr ACmpr::dispatcher(vst2::VstInt32 opcode, vst2::VstInt32 index, vst2::VstIntPtr value,
                                  void* ptr, float opt) {
  // A latency change noticed during process is reported from here.
  if (opcode != vst2::effProcessEvents && latencyPending_.load() &&
      !(inProcess_.load() != 0 && pthread_equal(processThread_.load(), pthread_self())) &&
      latencyPending_.exchange(false))
    callHost(vst2::audioMasterIOChanged);
  return AudioEffectX::dispatcher(opcode, index, value, ptr, opt);
}

void ACmpr::setParameter(vst2::VstInt32 index, float x) {
  if (index < 0 || index >= kCmprParamCount || !std::isfinite(x)) return;
  x = std::fmin(std::fmax(x, 0.0f), 1.0f);
  values_[index].store(kParams[index].minimum + x * kParams[index].range);
  dirty_.fetch_or(1u << index, std::memory_order_release);
  if (!ready_) return;
  if (index == kRelease || index == kPreFade) sem_post(&wake_);  // never blocks
  if (index == kPreFade) UpdateLatency();
}

float ACmpr::getParameter(vst2::VstInt32 index) {
  if (index < 0 || index >= kCmprParamCount) return 0.0f;
  return (values_[index].load() - kParams[index].minimum) / kParams[index].range;
}

bool ACmpr::canParameterBeAutomated(vst2::VstInt32 index) {
  // "Pre-Fade" moves the latency, which a host cannot follow during playback.
  return index >= 0 && index < kCmprParamCount && index != kPreFade;
}

void ACmpr::setSampleRate(float rate) {
  AudioEffectX::setSampleRate(rate);
  // A host may open the plug-in with rate 0 while scanning: keep computing
  // at the last usable rate then. Rates below 8 kHz compute at 8 kHz.
  if (!std::isfinite(rate) || rate <= 0.0f || rate > kCmprMaxRate) return;
  const double effective = CmprEffectiveRate(rate);
  if (effective == rate_.load()) return;
  rate_.store(effective);
  if (!ready_) return;
  // Called from the user-interface thread: design here, so that the next
  // block already runs at the new rate.
  DesignNow();
  UpdateLatency();
}

void ACmpr::TakeChanges() {
  CmprStereo* st = engine_.get();
  float v[kCmprParamCount];
  const uint32_t changed = dirty_.exchange(0, std::memory_order_acq_rel);
  if (changed) {
    LoadValues(v);
    SetCmprStereoParams(st, v);
  }
  // A new design, once the previous record has been collected and no
  // look-ahead crossfade runs.
  if (CmprStereoFading(st) || retired_.load(std::memory_order_acquire) != nullptr) return;
  if (CmprLongDesign* d = pending_.exchange(nullptr, std::memory_order_acq_rel)) {
    LoadValues(v);
    ApplyCmprLongDesign(st, *d, v);
    retired_.store(d, std::memory_order_release);
    sem_post(&wake_);  // the helper collects the record
  }
}

void ACmpr::processReplacing(float** inputs, float** outputs, vst2::VstInt32 n) {
  if (n <= 0 || !outputs || !outputs[0] || !outputs[1]) return;
  if (!ready_ || !inputs || !inputs[0] || !inputs[1]) {
    std::memset(outputs[0], 0, sizeof(float) * static_cast<size_t>(n));
    std::memset(outputs[1], 0, sizeof(float) * static_cast<size_t>(n));
    return;
  }
  processThread_.store(pthread_self());
  inProcess_.fetch_add(1);
  TakeChanges();
  ScopedDenormalMode denormals;
  ProcessCmprStereo(engine_.get(), inputs[0], inputs[1], outputs[0], outputs[1], n, &noise_);
  if (leftSuspended_.load(std::memory_order_acquire))
    std::memset(outputs[0], 0, sizeof(float) * static_cast<size_t>(n));
  vu_.store(static_cast<float>(CmprStereoReduction(engine_.get())), std::memory_order_relaxed);
  inProcess_.fetch_sub(1);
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

bool ACmpr::getProgramNameIndexed(vst2::VstInt32 /*category*/, vst2::VstInt32 index, char* text) {
  if (index < 0 || index >= kCmprPrograms) return false;
  vst2::CopyString(text, programNames_[index], vst2::kVstMaxProgNameLen);
  return true;
}

bool ACmpr::getVendorString(char* text) {
  vst2::CopyString(text, "Tonescope", vst2::kVstMaxVendorStrLen);
  return true;
}

// The meter shows how deep the left channel's gain is reduced.
float ACmpr::getVu() { return vu_.load(std::memory_order_relaxed); }

}  // namespace obelune

vst2::AudioEffect* vst2::CreateEffectInstance(vst2::audioMasterCallback host) {
  auto* effect = new (std::nothrow) obelune::ACmpr(host);
  if (effect && !effect->valid()) {
    delete effect;
    return nullptr;
  }
  return effect;
}
