// The plug-in library's entry, compiled into every module that links
// vst2_layer (an interface source of that target, so that the linker never
// drops it from a static archive). Hosts on Linux look up "VSTPluginMain"
// first and "main" second; both are exported and do the same.
#include "plugins/vst2/audio_effect.h"

#define VST2_EXPORT __attribute__((visibility("default")))

namespace {

vst2::AEffect* EntryMain(vst2::audioMasterCallback host) {
  // Without a host that reports an interface version there is no effect.
  if (!host || host(nullptr, vst2::audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
  vst2::AudioEffect* effect = vst2::CreateEffectInstance(host);
  return effect ? effect->getAeffect() : nullptr;
}

}  // namespace

extern "C" VST2_EXPORT vst2::AEffect* VSTPluginMain(vst2::audioMasterCallback host) {
  return EntryMain(host);
}

// The legacy entry is a symbol named "main" that returns a pointer; C++
// reserves ::main, so the function gets another name and the symbol its
// assembler label.
extern "C" VST2_EXPORT vst2::AEffect* Vst2LegacyMain(vst2::audioMasterCallback host) __asm__("main");
extern "C" vst2::AEffect* Vst2LegacyMain(vst2::audioMasterCallback host) { return EntryMain(host); }
