#pragma once

#include <optional>
#include <string>
#include <vector>

#include "audio/audio.h"

// The device list as read from the audio library, and the rules applied to it. Kept apart from
// the library so the index and name rules can be tested on made-up lists.
namespace audio::internal {

// One device of the library's list.
struct DeviceRecord {
  int LibraryIndex = -1;  // the library's own device number, for opening a stream
  std::string Name;
  int MaxInputChannels = 0;
  int MaxOutputChannels = 0;
  double DefaultLowInputLatency = 0;
};

struct DeviceCatalogue {
  base::Error ListError;     // the list could not be read (library not initialised)
  std::vector<DeviceRecord> All;  // in the library's order
  int DefaultInput = -1;     // LibraryIndex of the default input device, -1 for none
};

// The catalogue in use: PortAudio's, read at Initialize, or one installed by a test.
DeviceCatalogue CurrentCatalogue();
void SetCatalogueForTesting(std::optional<DeviceCatalogue> catalogue);
// Forgets every selection.
void ResetSelectionsForTesting();

// The input devices (more than 0 input channels), in list order.
std::vector<const DeviceRecord*> InputDevices(const DeviceCatalogue& cat);
// The error when the catalogue has no default input device.
base::Error NoDefaultInputError(const DeviceCatalogue& cat);
// The first input device whose lower-cased name contains `needle` (lower-case).
const DeviceRecord* FindInputByName(const DeviceCatalogue& cat, const std::string& needle);

// The selections as the recorder reads them when a recording starts.
std::optional<DeviceRecord> SelectedMicrophone();
std::optional<DeviceRecord> SelectedSystemAudio();
// What to do when no loopback ("blackhole") input exists: console lines, one per entry. One
// text per platform (instructions_<platform>.cpp).
const std::vector<const char*>& LoopbackInstructions();

// The first device named like "dipper", announced on the console; nullopt when none.
std::optional<DeviceRecord> FindDipperDevice();

}  // namespace audio::internal
