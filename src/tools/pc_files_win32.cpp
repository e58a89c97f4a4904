// upman-tool's access to the PC on Windows: files through the C++ library and the system, version
// resources through version.dll, application packages through the system's cabinet library (FDI
// of cabinet.dll). There is no simulated device on Windows.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "config/config_reader.h"
#include "platform/text.h"
#include "tools/pc_files.h"
#include "win32/version_info.h"

// After the project's headers: <windows.h> defines macros named as the platform's constants.
#include <fcntl.h>
#include <fdi.h>
#include <io.h>
#include <windows.h>

namespace upman::tools {

namespace {

/// COM is not needed by the XmlLite reader; the record's calls balance without it.
class NoCom final : public platform::Com {
  public:
    platform::HRESULT CoInitializeEx(platform::DWORD /*coInit*/) override { return 0; }
    void CoUninitialize() override {}
};

std::optional<std::vector<char>> ReadWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// ---- Cabinets through FDI. FDI reads and writes through callbacks that carry no context of
// their own, so the bytes of the package being read are reached through one thread-local
// pointer, and every "file" FDI opens is a MemoryFile.

/// A package's bytes being read, or an entry's bytes being written (or counted and dropped).
struct MemoryFile {
    const std::vector<char>* input = nullptr;
    std::vector<std::byte>* output = nullptr;
    std::size_t position = 0;
};

thread_local const std::vector<char>* currentPackage = nullptr;

FNALLOC(Allocate) {
    return std::malloc(cb);
}
FNFREE(Release) {
    std::free(pv);
}
FNOPEN(Open) {
    (void)pszFile;
    (void)oflag;
    (void)pmode;
    if (currentPackage == nullptr) return -1;
    return reinterpret_cast<INT_PTR>(new MemoryFile{currentPackage, nullptr, 0});
}
FNREAD(Read) {
    auto* file = reinterpret_cast<MemoryFile*>(hf);
    if (file->input == nullptr) return 0;
    const std::size_t left = file->input->size() - std::min(file->position, file->input->size());
    const std::size_t count = std::min<std::size_t>(cb, left);
    if (count > 0) std::memcpy(pv, file->input->data() + file->position, count);
    file->position += count;
    return static_cast<UINT>(count);
}
FNWRITE(Write) {
    auto* file = reinterpret_cast<MemoryFile*>(hf);
    if (file->output != nullptr) {
        const auto* bytes = static_cast<const std::byte*>(pv);
        file->output->insert(file->output->end(), bytes, bytes + cb);
    }
    return cb;
}
FNCLOSE(Close) {
    delete reinterpret_cast<MemoryFile*>(hf);
    return 0;
}
FNSEEK(Seek) {
    auto* file = reinterpret_cast<MemoryFile*>(hf);
    const std::size_t size = file->input != nullptr ? file->input->size() : 0;
    long long target = dist;
    if (seektype == SEEK_CUR) target += static_cast<long long>(file->position);
    if (seektype == SEEK_END) target += static_cast<long long>(size);
    if (target < 0) return -1;
    file->position = static_cast<std::size_t>(target);
    return static_cast<__LONG32>(target);
}

/// An entry's name as UTF-16: UTF-8 when the cabinet says so, else ISO-8859-1, as the device's
/// installer reads it.
std::u16string EntryName(const char* name, USHORT attributes) {
    if ((attributes & _A_NAME_IS_UTF) != 0) return platform::FromUtf8(name);
    std::u16string out;
    for (const unsigned char byte : std::string_view(name)) out.push_back(byte);
    return out;
}

/// The failures FDI reports, in the words the Linux build uses for the same failures.
std::string FdiErrorText(int code) {
    switch (code) {
        case FDIERROR_CABINET_NOT_FOUND:
            return "cannot open";
        case FDIERROR_NOT_A_CABINET:
            return "not a cabinet file";
        case FDIERROR_UNKNOWN_CABINET_VERSION:
        case FDIERROR_CORRUPT_CABINET:
        case FDIERROR_RESERVE_MISMATCH:
        case FDIERROR_WRONG_CABINET:
            return "damaged cabinet data";
        case FDIERROR_ALLOC_FAIL:
            return "out of memory";
        case FDIERROR_BAD_COMPR_TYPE:
        case FDIERROR_MDI_FAIL:
            return "cannot decompress";
        case FDIERROR_TARGET_FILE:
            return "write error";
        default:
            return "error " + std::to_string(code);
    }
}

/// One pass over a package: every entry's name, and the bytes of the entry wanted (all are
/// decompressed, so that damage anywhere shows).
struct CabinetWalk {
    std::vector<std::u16string> entries;
    /// The last component an entry must have to be kept; empty keeps none.
    std::u16string wanted;
    std::optional<std::vector<std::byte>> kept;
    /// The entry being decompressed, for the failure text.
    std::optional<std::u16string> current;
};

FNFDINOTIFY(Notify) {
    auto* walk = static_cast<CabinetWalk*>(pfdin->pv);
    switch (fdint) {
        case fdintCOPY_FILE: {
            const std::u16string name = EntryName(pfdin->psz1, pfdin->attribs);
            walk->entries.push_back(name);
            walk->current = name;
            auto* file = new MemoryFile;
            const auto separator = name.find_last_of(u"\\/");
            const std::u16string_view last = separator == std::u16string::npos
                                                 ? std::u16string_view(name)
                                                 : std::u16string_view(name).substr(separator + 1);
            if (!walk->wanted.empty() && !walk->kept &&
                platform::EqualsIgnoreCase(last, walk->wanted)) {
                walk->kept.emplace();
                file->output = &*walk->kept;
            }
            return reinterpret_cast<INT_PTR>(file);
        }
        case fdintCLOSE_FILE_INFO:
            delete reinterpret_cast<MemoryFile*>(pfdin->hf);
            walk->current.reset();
            return TRUE;
        case fdintNEXT_CABINET:
            // A package is one cabinet; a set that spans several is not one the device takes.
            return -1;
        default:
            return 0;
    }
}

/// Walks the package; empty when every entry decompressed, otherwise why not.
std::string WalkCabinet(const std::filesystem::path& package, CabinetWalk& walk) {
    const auto bytes = ReadWhole(package);
    if (!bytes) return "cannot open";
    currentPackage = &*bytes;
    ERF error{};
    const HFDI fdi =
        FDICreate(&Allocate, &Release, &Open, &Read, &Write, &Close, &Seek, cpuUNKNOWN, &error);
    if (fdi == nullptr) {
        currentPackage = nullptr;
        return "cannot start the cabinet decompressor";
    }
    char name[] = "package.cab";
    char path[] = "";
    const BOOL copied = FDICopy(fdi, name, path, 0, &Notify, nullptr, &walk);
    FDIDestroy(fdi);
    currentPackage = nullptr;
    if (copied) return {};
    const std::string text = FdiErrorText(error.erfOper);
    if (walk.current) return "entry '" + platform::ToUtf8(*walk.current) + "': " + text;
    return text;
}

}  // namespace

void PrepareStandardStreams() {
    // In text mode the C runtime writes "\r\n" for every "\n"; the answers are meant to be the
    // bytes the Linux build prints, which scripts compare and parse alike.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

platform::Com& ToolCom() {
    static NoCom com;
    return com;
}

bool LoadConfigFile(const std::filesystem::path& file, platform::DebugOutput& debug,
                    UpdateConfig& config) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return false;
    if (!xml::Parser::Create()) {
        debug.NKDbgPrintfW(u"Failed to create XML instance!\r\n");
        return false;
    }
    const auto bytes = ReadWhole(file);
    if (!bytes || bytes->size() > xml::MAX_DOCUMENT_BYTES) {
        ResetUpdateConfig(config);
        return false;
    }
    return ReadUpdateConfigDocument(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), config);
}

std::filesystem::path DriveEntry(const std::filesystem::path& drive, std::u16string_view path) {
    // The file system of Windows matches names ignoring case, as the device does.
    std::filesystem::path entry = drive;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(u'\\', start), path.size());
        const std::u16string_view component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty()) continue;
        if (component == u"." || component == u".." ||
            component.find_first_of(u"/:") != std::u16string_view::npos) {
            return {};
        }
        entry /= std::u16string(component);
    }
    std::error_code error;
    return std::filesystem::exists(entry, error) ? entry : std::filesystem::path();
}

platform::DWORD ReadProgramVersionBlock(const std::filesystem::path& file,
                                        std::vector<std::byte>* block) {
    win32::Win32VersionInfo versions;
    const std::u16string path = file.u16string();
    platform::DWORD handle = 0;
    const platform::DWORD size = versions.GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) return platform::GetLastError();
    std::vector<std::byte> data(size);
    if (!versions.GetFileVersionInfoW(path, handle, size, data.data())) {
        return platform::GetLastError();
    }
    // The system's buffer has room of its own after the block; the root says how long it is.
    const std::size_t length =
        std::to_integer<std::size_t>(data[0]) | (std::to_integer<std::size_t>(data[1]) << 8);
    data.resize(std::min(length, data.size()));
    *block = std::move(data);
    return 0;
}

std::optional<bool> SimulatedFlashImageMarked(const std::filesystem::path& /*file*/) {
    return std::nullopt;
}

PackageReport ReadPackage(const std::filesystem::path& package) {
    CabinetWalk walk;
    std::string failure = WalkCabinet(package, walk);
    return {std::move(failure), std::move(walk.entries)};
}

std::optional<std::vector<std::byte>> ReadPackageEntry(const std::filesystem::path& package,
                                                       std::u16string_view fileName) {
    CabinetWalk walk;
    walk.wanted = std::u16string(fileName);
    if (walk.wanted.empty() || !WalkCabinet(package, walk).empty()) return std::nullopt;
    return std::move(walk.kept);
}

bool SimulatedDevicesAvailable() {
    return false;
}

std::optional<std::string> SimulatedDeviceFault(const std::filesystem::path& root) {
    return root.string() + " is not a simulated device: only the Linux build runs them";
}

std::uint32_t SimulatedDevicePending(const std::filesystem::path& /*root*/,
                                     const UpdateConfig& /*config*/) {
    return 0;
}

}  // namespace upman::tools
