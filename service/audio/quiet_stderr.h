#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace audio::internal {

// Runs `fn` with the process's standard error sent to a scratch file, then writes back to the
// real standard error every captured line for which `isNoise` is false. For library calls that
// probe sound systems and report every absent one on stderr. Only for start-up, while no other
// thread writes to stderr.
void RunWithFilteredStderr(const std::function<void()>& fn,
                           const std::function<bool(std::string_view line)>& isNoise);

// Lines that the sound libraries print while looking for sound cards and servers that are not
// there; none of them says anything about a device that exists.
bool IsProbeNoise(std::string_view line);

}  // namespace audio::internal
