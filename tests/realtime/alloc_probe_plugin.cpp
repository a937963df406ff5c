// A deliberately faulty VST 2 module for the allocation counter's own test:
// its processReplacing takes a scratch block from the heap on every call, once
// with operator new and once with malloc. Loaded through the same test host
// and the same dlopen as the real plug-ins, it shows that the counter sees a
// loaded library's allocations.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugins/vst2/vst2_abi.h"

namespace {

vst2::AEffect g_effect;

vst2::VstIntPtr Dispatcher(vst2::AEffect*, vst2::VstInt32, vst2::VstInt32, vst2::VstIntPtr, void*, float) {
  return 0;
}
float GetParameter(vst2::AEffect*, vst2::VstInt32) { return 0.0f; }
void SetParameter(vst2::AEffect*, vst2::VstInt32, float) {}

void ProcessReplacing(vst2::AEffect*, float** inputs, float** outputs, vst2::VstInt32 frames) {
  const size_t n = frames > 0 ? static_cast<size_t>(frames) : 0;
  std::vector<float> scratch(inputs[0], inputs[0] + n);  // operator new
  float* mixed = static_cast<float*>(std::malloc((n + 1) * sizeof(float)));
  for (size_t i = 0; i < n; ++i) mixed[i] = scratch[i] + inputs[1][i];
  for (int c = 0; c < 2; ++c) std::memcpy(outputs[c], mixed, n * sizeof(float));
  std::free(mixed);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) vst2::AEffect* VSTPluginMain(vst2::audioMasterCallback) {
  std::memset(&g_effect, 0, sizeof(g_effect));
  g_effect.magic = vst2::kEffectMagic;
  g_effect.dispatcher = Dispatcher;
  g_effect.setParameter = SetParameter;
  g_effect.getParameter = GetParameter;
  g_effect.processReplacing = ProcessReplacing;
  g_effect.process = ProcessReplacing;
  g_effect.numInputs = 2;
  g_effect.numOutputs = 2;
  g_effect.flags = vst2::effFlagsCanReplacing;
  return &g_effect;
}
