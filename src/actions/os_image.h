// The OS image update: the image from the drive is checked by its CRC and written chunk by chunk
// to the flash device "DSK1:", followed by one closing call on area 0.
#pragma once

#include <string_view>

#include "platform/devices.h"
#include "platform/owned_handle.h"
#include "platform/platform.h"

namespace upman {

class UpdateService;
struct UpdateConfig;

/// The flash device's areas and the bit the closing call sets in its sector's first byte.
constexpr platform::DWORD FLASH_IMAGE_AREA = 2;
constexpr platform::DWORD FLASH_CLOSING_AREA = 0;
constexpr platform::BYTE FLASH_CLOSING_FLAG = 0x02;

/// The working record of one flash run. Its handles close themselves when it goes; the close
/// operations below close them earlier, in the order the device expects.
struct FlashContext {
    platform::OwnedFile flashDevice;
    platform::OwnedFile imageFile;
    platform::DISK_INFO diskInfo{};
};

/// Writes "\hdd\" + os.updatefilename to flash. Returns true once the image is written; on any
/// failure shows os.errortext as an error and sleeps in 100 ms steps for ever (a stopped
/// thread leaves through ThreadInterrupted), with every handle closed.
bool UpdateOsImage(UpdateService& service, const UpdateConfig& config);

/// The whole device and file sequence on a fresh context: open the device, open and check the
/// image, write its chunks to area 2, make the closing call. True only when every step worked.
/// On success the device is closed and the image file is left for CloseFlashContext. With
/// expected, the image is hashed as it is written and the closing call is made only when its
/// SHA-256 is expected: a drive changed since its check leaves the image unmarked.
bool FlashOsImage(platform::Platform& platform, FlashContext& context,
                  std::u16string_view imagePath, const platform::Sha256Digest* expected = nullptr);

/// Opens "DSK1:" and reads its geometry into context.diskInfo. 0, or the system error code of
/// the call that failed (the device is then closed and diskInfo zero).
platform::DWORD OpenFlashDevice(platform::Platform& platform, FlashContext& context);

/// Reads the image's first 131072 bytes from its current position and compares their CRC with
/// the one stored in bytes 16-19. Missing bytes of a short image count as zeros; a failed read
/// and an image shorter than IMAGE_MIN_SIZE (an empty one among them) count as a mismatch. 0 on
/// a match, -1 otherwise.
int CheckImageCrc(platform::Platform& platform, FlashContext& context);

/// Closes the device if open, marks it closed and zeroes diskInfo.
void CloseFlashDevice(platform::Platform& platform, FlashContext& context);
/// Closes the image file if open, then the device.
void CloseFlashContext(platform::Platform& platform, FlashContext& context);

}  // namespace upman
