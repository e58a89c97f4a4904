// The I/O controller firmware update: the console programs are stopped, then the controller's
// boot-strap-loader library loads the firmware file from the drive, reporting its percentage.
#pragma once

#include <cstdint>

namespace upman {

class UpdateService;
struct UpdateConfig;

/// Loads "\hdd\" + io.updatefilename into the controller through "\nand flash\msp430_bsl.dll"
/// on port io.port, after stopping the ui section's programs. Returns true when the library
/// reports success. On failure shows io.errortext as an error, deletes "\Nand Flash\upman.exe"
/// and sleeps in 100 ms steps for ever (a stopped thread leaves through ThreadInterrupted).
bool UpdateIoController(UpdateService& service, const UpdateConfig& config);

/// The library's progress callback: shows "<percent>%  " on the progress line of the live
/// service (CurrentService); does nothing while there is none.
void ReportPercent(std::int32_t percent);

}  // namespace upman
