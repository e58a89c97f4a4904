// Running the programs that an update lists under TestSuite, one after the other.
#pragma once

namespace upman {

class UpdateService;
struct UpdateConfig;

/// Stops the console programs "cx207.exe" (once) and "audioplayer.exe" (twice), hides the
/// progress window, runs each TestSuite program to its end in list order and shows the window
/// again. A program that cannot be started is passed over without a word. Always true.
bool LaunchPrograms(UpdateService& service, const UpdateConfig& config);

}  // namespace upman
