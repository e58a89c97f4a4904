// The OS image update: CRC check, chunked write to flash area 2, closing call on area 0.
#include "actions/os_image.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "actions/halt.h"
#include "actions/verified_files.h"
#include "config/config_schema.h"
#include "config/update_config.h"
#include "formats/image_crc.h"
#include "service/update_service.h"

namespace upman {

using platform::BOOL;
using platform::DWORD;
using platform::HANDLE;

namespace {

constexpr std::u16string_view FLASH_DEVICE_NAME = u"DSK1:";

/// A zero-filled buffer, or null when the memory is not there.
std::unique_ptr<std::byte[]> AllocateZeroed(std::size_t size) {
    return std::unique_ptr<std::byte[]>(new (std::nothrow) std::byte[size]());
}

/// Reads until size bytes are in or the file ends, so a short read in the middle of the file
/// never shifts the image against its sectors. *got is what arrived.
BOOL ReadFully(platform::FileSystem& files, HANDLE file, std::byte* buffer, DWORD size,
               DWORD* got) {
    *got = 0;
    while (*got < size) {
        DWORD read = 0;
        if (!files.ReadFile(file, buffer + *got, size - *got, &read)) return platform::FALSE;
        if (read == 0) break;
        *got += read;
    }
    return platform::TRUE;
}

/// How many chunk buffers a hashed flash goes round: enough that neither side waits on a single
/// slow call of the other, and that a waiting writer wakes once per half ring, not per chunk.
constexpr std::size_t HASHED_BUFFERS = 8;

/// Hashes the image's chunks on a thread of its own while they and the next chunks are written
/// to flash, so that the image's SHA-256 no longer adds its time to the flash's. The chunks take
/// the buffers of a ring in turn; a buffer comes round again only once the chunk it held is
/// hashed, so the bytes hashed are always the bytes that were written.
class ChunkHasher {
  public:
    /// Hashes on a thread of the platform's; where none can be started, each chunk is hashed
    /// as it is queued.
    ChunkHasher(platform::Threads& threads, std::unique_ptr<platform::Sha256> sha,
                std::size_t buffers)
        : threads_(threads), sha_(std::move(sha)), buffers_(buffers) {
        thread_ = threads_.CreateThread(&ChunkHasher::Run, this);
    }
    ChunkHasher(const ChunkHasher&) = delete;
    ChunkHasher& operator=(const ChunkHasher&) = delete;
    /// A flash that ends early (a failed write, a stopped thread) leaves what is queued unhashed.
    ~ChunkHasher() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        Join();
    }

    /// Waits until the chunk that last used the buffer of chunk index has been hashed. A writer
    /// that has to wait, waits until half the ring is free, so that the two sides wake each
    /// other once per half ring rather than once per chunk.
    void WaitForBuffer(DWORD index) {
        if (index < buffers_) return;
        std::unique_lock lock(mutex_);
        if (hashed_ + buffers_ > index) return;
        awaited_ = index - buffers_ + 1 + buffers_ / 2;
        hashedChanged_.wait(lock, [&] { return hashed_ >= awaited_; });
        awaited_ = 0;
    }

    /// Queues the size bytes at data, which stay untouched until they are hashed.
    void Hash(const std::byte* data, DWORD size) {
        if (thread_ == platform::NULL_HANDLE) {
            Update({data, size});
            ++hashed_;
            return;
        }
        {
            std::lock_guard lock(mutex_);
            queue_.push_back({data, size});
        }
        queued_.notify_one();
    }

    /// The digest of every chunk queued, once the last one is hashed.
    platform::Sha256Digest Finish() {
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
        }
        Join();
        return sha_->Finish();
    }

  private:
    struct Chunk {
        const std::byte* data;
        DWORD size;
    };

    void Update(const Chunk& chunk) {
        sha_->Update(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data), chunk.size));
    }

    static DWORD Run(void* parameter) {
        auto& self = *static_cast<ChunkHasher*>(parameter);
        std::unique_lock lock(self.mutex_);
        for (;;) {
            self.queued_.wait(
                lock, [&] { return self.stopping_ || self.finishing_ || !self.queue_.empty(); });
            if (self.stopping_ || self.queue_.empty()) return 0;
            const Chunk chunk = self.queue_.front();
            self.queue_.pop_front();
            lock.unlock();
            self.Update(chunk);
            lock.lock();
            ++self.hashed_;
            if (self.awaited_ != 0 && self.hashed_ >= self.awaited_)
                self.hashedChanged_.notify_one();
        }
    }

    /// Wakes the thread for what stopping_ or finishing_ now says and waits for its end.
    void Join() {
        if (thread_ == platform::NULL_HANDLE) return;
        queued_.notify_one();
        threads_.WaitForSingleObject(thread_, platform::INFINITE);
        threads_.CloseHandle(thread_);
        thread_ = platform::NULL_HANDLE;
    }

    platform::Threads& threads_;
    std::unique_ptr<platform::Sha256> sha_;
    const std::size_t buffers_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable hashedChanged_;
    std::deque<Chunk> queue_;
    std::size_t hashed_ = 0;
    std::size_t awaited_ = 0;
    bool finishing_ = false;
    bool stopping_ = false;
    platform::HANDLE thread_ = platform::NULL_HANDLE;
};

BOOL WriteArea(platform::Platform& platform, HANDLE device,
               const platform::FlashAreaWriteRequest& request) {
    return platform.devices.DeviceIoControl(device, platform::IOCTL_FLASH_AREA_WRITE, &request,
                                            sizeof request, nullptr, 0, nullptr);
}

}  // namespace

DWORD OpenFlashDevice(platform::Platform& platform, FlashContext& context) {
    context.flashDevice = platform::OwnedFile(
        platform.files, platform.files.CreateFileW(
                            FLASH_DEVICE_NAME, platform::GENERIC_READ | platform::GENERIC_WRITE,
                            platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                            platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL));
    if (!context.flashDevice.Valid()) {
        const DWORD error = platform::GetLastError();
        platform.Debug(u"Failed to open flash driver! Error = 0x%08X\r\n", error);
        return error;
    }
    DWORD returned = 0;
    if (!platform.devices.DeviceIoControl(context.flashDevice.Get(), platform::IOCTL_DISK_GETINFO,
                                          nullptr, 0, &context.diskInfo, sizeof context.diskInfo,
                                          &returned)) {
        const DWORD error = platform::GetLastError();
        platform.Debug(u"Failed to get flash info! Error = 0x%08X\r\n", error);
        CloseFlashDevice(platform, context);
        return error;
    }
    return platform::ERROR_SUCCESS;
}

int CheckImageCrc(platform::Platform& platform, FlashContext& context) {
    const auto block = AllocateZeroed(formats::IMAGE_CRC_BLOCK);
    if (!block) {
        platform.Debug(u"Failed to allocate OS update buffer! Size = %u\r\n",
                       static_cast<DWORD>(formats::IMAGE_CRC_BLOCK));
        return -1;
    }
    // Bytes past the end of a short image stay zero. A failed read must not pass the check, nor
    // an image too short to hold its CRC: an all-zero block carries a matching CRC of zero.
    DWORD got = 0;
    if (!ReadFully(platform.files, context.imageFile.Get(), block.get(), formats::IMAGE_CRC_BLOCK,
                   &got) ||
        got < formats::IMAGE_MIN_SIZE) {
        return -1;
    }
    const std::span<const std::byte> image(block.get(), formats::IMAGE_CRC_BLOCK);
    return formats::ComputeImageCrc(image) == formats::StoredImageCrc(image) ? 0 : -1;
}

bool FlashOsImage(platform::Platform& platform, FlashContext& context,
                  std::u16string_view imagePath, const platform::Sha256Digest* expected) {
    if (OpenFlashDevice(platform, context) != platform::ERROR_SUCCESS) return false;

    const std::uint64_t chunkSize =
        std::uint64_t{context.diskInfo.di_sectors} * context.diskInfo.di_bytes_per_sect;
    if (chunkSize == 0 || chunkSize > std::numeric_limits<DWORD>::max()) {
        platform.Debug(u"Invalid flash geometry! Sectors = %u, bytes per sector = %u\r\n",
                       context.diskInfo.di_sectors, context.diskInfo.di_bytes_per_sect);
        CloseFlashDevice(platform, context);
        return false;
    }

    context.imageFile = platform::OwnedFile(
        platform.files,
        platform.files.CreateFileW(imagePath, platform::GENERIC_READ, 0, platform::OPEN_EXISTING,
                                   platform::FILE_ATTRIBUTE_NORMAL));
    if (!context.imageFile.Valid()) {
        platform.Debug(u"Failed to open OS update file! Error = 0x%08X\r\n",
                       platform::GetLastError());
        CloseFlashDevice(platform, context);
        return false;
    }

    if (CheckImageCrc(platform, context) == -1) {
        platform.Debug(u"NK Rom CRC Check Failed ... ");
        return false;
    }
    platform.Debug(u"NK Rom CRC Check Successful ...");

    if (platform.files.SetFilePointer(context.imageFile.Get(), 0, nullptr, platform::FILE_BEGIN) ==
        platform::INVALID_SET_FILE_POINTER) {
        // Writing on from where the check stopped would put a shifted image into flash and
        // report success, so a failed rewind ends the step.
        platform.Debug(u"Set the File pointer to beginner failed! Error = 0X%08x\r\n",
                       platform::GetLastError());
        CloseFlashDevice(platform, context);
        return false;
    }

    // The chunk count comes from the low 32 bits of the size; an image of 4 GiB or more would
    // be cut short, so it is refused instead.
    platform::SetLastError(platform::ERROR_SUCCESS);
    DWORD sizeHigh = 0;
    const DWORD imageSize = platform.files.GetFileSize(context.imageFile.Get(), &sizeHigh);
    if (sizeHigh != 0 ||
        (imageSize == platform::INVALID_FILE_SIZE && platform::GetLastError() != 0)) {
        platform.Debug(u"Failed to get OS update file size! Error = 0x%08X\r\n",
                       sizeHigh != 0 ? platform::ERROR_NOT_SUPPORTED : platform::GetLastError());
        CloseFlashDevice(platform, context);
        return false;
    }

    // A hashed image goes round a ring of buffers, one chunk hashed while the next is written;
    // any other image uses one buffer.
    const auto chunk = static_cast<DWORD>(chunkSize);
    std::vector<std::unique_ptr<std::byte[]>> buffers(expected != nullptr ? HASHED_BUFFERS : 1);
    for (auto& buffer : buffers) {
        buffer = AllocateZeroed(chunk);
        if (!buffer) {
            platform.Debug(u"Failed to allocate OS update buffer! Size = %u\r\n", chunk);
            CloseFlashDevice(platform, context);
            return false;
        }
    }

    platform::FlashAreaWriteRequest request;
    request.record.area = FLASH_IMAGE_AREA;
    request.record.sectorCount = context.diskInfo.di_sectors;

    // The bytes written are hashed as they go, so what is marked is what the list vouches for,
    // whatever the drive held when it was checked.
    std::optional<ChunkHasher> hasher;
    if (expected != nullptr) {
        hasher.emplace(platform.threads, platform.signatures.NewSha256(), buffers.size());
    }
    std::byte* buffer = buffers.front().get();
    const DWORD chunkCount = imageSize / chunk + (imageSize % chunk != 0 ? 1 : 0);
    for (DWORD i = 0; i < chunkCount; ++i) {
        if (hasher) hasher->WaitForBuffer(i);
        buffer = buffers[i % buffers.size()].get();
        DWORD got = 0;
        if (!ReadFully(platform.files, context.imageFile.Get(), buffer, chunk, &got)) {
            platform.Debug(u"Failed to read OS update file! Error = 0x%08X\r\n",
                           platform::GetLastError());
            CloseFlashDevice(platform, context);
            return false;
        }
        // What lands in flash past the end of the image is zeros, not the previous chunk.
        if (got < chunk) std::memset(buffer + got, 0, chunk - got);
        // The write only reads the buffer, so the chunk is hashed while it is written.
        if (hasher) hasher->Hash(buffer, got);
        platform::SetFlashBuffer(request, buffer);
        request.record.firstSector = i * context.diskInfo.di_sectors;
        if (!WriteArea(platform, context.flashDevice.Get(), request)) return false;
    }

    // An image cut short or grown since the size was read hashes differently as well.
    if (hasher && hasher->Finish() != *expected) {
        platform.Debug(u"OS update file does not match its signed list!\r\n");
        CloseFlashDevice(platform, context);
        return false;
    }

    request.record.area = FLASH_CLOSING_AREA;
    request.record.firstSector = 0;
    request.record.sectorCount = 1;
    buffer[0] |= std::byte{FLASH_CLOSING_FLAG};
    platform::SetFlashBuffer(request, buffer);
    if (!WriteArea(platform, context.flashDevice.Get(), request)) return false;

    CloseFlashDevice(platform, context);
    return true;
}

void CloseFlashDevice(platform::Platform&, FlashContext& context) {
    context.flashDevice.Close();
    context.diskInfo = {};
}

void CloseFlashContext(platform::Platform& platform, FlashContext& context) {
    context.imageFile.Close();
    CloseFlashDevice(platform, context);
}

bool UpdateOsImage(UpdateService& service, const UpdateConfig& config) {
    platform::Platform& platform = service.platform;
    ProgressWindow& window = service.progressWindow;
    window.SetProgress(nullptr);
    window.SetTitle(config.title.CStr(), config.titlesize);
    window.SetMessage(config.os.updatetext.CStr(), config.os.textsize, platform::FALSE);

    FlashContext context;
    platform::TextField imagePath;
    const bool listed = DriveFilesListed(service);
    const auto expected = ListedDigest(service, DriveFilePath(config.os.updatefilename.View()));
    if (!imagePath.Assign(DriveFilePath(config.os.updatefilename.View()))) {
        platform.Debug(u"OS update file name too long!\r\n");
    } else if (listed && !expected) {
        platform.Debug(u"OS update file does not match its signed list!\r\n");
    } else if (FlashOsImage(platform, context, imagePath.View(), expected ? &*expected : nullptr)) {
        CloseFlashContext(platform, context);
        return true;
    }

    CloseFlashContext(platform, context);
    window.SetMessage(config.os.errortext.CStr(), config.os.textsize, platform::TRUE);
    HaltUpdates(platform.clock);
}

}  // namespace upman
