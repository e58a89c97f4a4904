// Application packages through the cabinet library of Windows (FDI of cabinet.dll).
#include "win32/win32_cabinet.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>

#include "platform/text.h"

// After the platform's headers: <windows.h> defines macros named as the platform's constants.
// clang-format off
#include "win32/windows_api.h"
#include <fcntl.h>
#include <fdi.h>
// clang-format on

namespace upman::win32 {

namespace {

std::optional<std::vector<char>> ReadWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// FDI reads and writes through callbacks that carry no context of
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

/// One pass over a package.
struct CabinetWalk {
    CabinetContents& contents;
    /// The last component an entry must have to be kept; empty keeps none.
    std::u16string_view wanted;
    /// The entry being decompressed, for the failure text.
    std::optional<std::u16string> current{};
    /// Set for an unpacking pass: every entry is kept and handed over.
    const CabinetUnpacking* unpacking = nullptr;
    std::vector<std::byte> bytes{};
    /// Why the caller refused the package; ends the pass.
    std::string refusal{};
};

/// The caller's answer, or the text of what it threw: no exception may cross FDI's C code.
template <typename Call>
std::string Guarded(const Call& call) {
    try {
        return call();
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

FNFDINOTIFY(Notify) {
    auto* walk = static_cast<CabinetWalk*>(pfdin->pv);
    switch (fdint) {
        case fdintCOPY_FILE: {
            const std::u16string name = EntryName(pfdin->psz1, pfdin->attribs);
            walk->contents.entries.push_back(name);
            walk->current = name;
            auto* file = new MemoryFile;
            if (walk->unpacking != nullptr) {
                walk->refusal = Guarded([&] { return walk->unpacking->starting(name); });
                if (!walk->refusal.empty()) {
                    delete file;
                    return -1;
                }
                walk->bytes.clear();
                file->output = &walk->bytes;
                return reinterpret_cast<INT_PTR>(file);
            }
            const auto separator = name.find_last_of(u"\\/");
            const std::u16string_view last = separator == std::u16string::npos
                                                 ? std::u16string_view(name)
                                                 : std::u16string_view(name).substr(separator + 1);
            if (!walk->wanted.empty() && !walk->contents.kept &&
                platform::EqualsIgnoreCase(last, walk->wanted)) {
                walk->contents.kept.emplace();
                file->output = &*walk->contents.kept;
            }
            return reinterpret_cast<INT_PTR>(file);
        }
        case fdintCLOSE_FILE_INFO:
            delete reinterpret_cast<MemoryFile*>(pfdin->hf);
            if (walk->unpacking != nullptr) {
                walk->refusal =
                    Guarded([&] { return walk->unpacking->unpacked(std::move(walk->bytes)); });
                walk->bytes.clear();
                if (!walk->refusal.empty()) return FALSE;
            }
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
    if (!walk.refusal.empty()) return walk.refusal;
    if (copied) return {};
    const std::string text = FdiErrorText(error.erfOper);
    if (walk.current) return "entry '" + platform::ToUtf8(*walk.current) + "': " + text;
    return text;
}

}  // namespace

std::string UnpackCabinet(const std::filesystem::path& package, const CabinetUnpacking& unpacking) {
    CabinetContents contents;
    CabinetWalk walk{.contents = contents, .wanted = {}};
    walk.unpacking = &unpacking;
    return WalkCabinet(package, walk);
}

CabinetContents ReadCabinet(const std::filesystem::path& package, std::u16string_view keep) {
    CabinetContents contents;
    CabinetWalk walk{.contents = contents, .wanted = keep};
    contents.failure = WalkCabinet(package, walk);
    return contents;
}

}  // namespace upman::win32
