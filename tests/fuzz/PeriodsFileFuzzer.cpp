// The periods file: any text read as Vaultren reads a period, then a period
// written into it. The written value must read back, and the other rows'
// values must stay what they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/text/IniFile.h"
#include "platform/text/IntegerText.h"

namespace {
const char* const Section = "VRTX";
const char* const Keys[] = {"TimerKVTR", "TimerZOLN", "TimerQY", "TimerRHU", "TimerPWE"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned row = data[0] % 5;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string before[5];
  bool had[5];
  for (int i = 0; i < 5; ++i) {
    had[i] = IniFindValue(text, Section, Keys[i], before[i]);
    int32_t v;
    if (had[i]) TryIniStrToInt(before[i], v);
  }

  const int period = static_cast<int>(size) * 7 - 3;
  const std::string changed = IniSetValue(text, Section, Keys[row], std::to_string(period));

  std::string value;
  int32_t read = 0;
  if (!IniFindValue(changed, Section, Keys[row], value) || !TryIniStrToInt(value, read) || read != period)
    std::abort();
  for (unsigned i = 0; i < 5; ++i) {
    if (i == row) continue;
    std::string after;
    const bool has = IniFindValue(changed, Section, Keys[i], after);
    if (has != had[i] || after != before[i]) std::abort();
  }
  return 0;
}
