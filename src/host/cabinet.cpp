// Cabinet files through libmspack, shared by the device's installer and `upman-tool drive check`.
// libmspack is the reader because it is the one maintained free decoder of every cabinet
// compression the device's installer takes.
#include "host/cabinet.h"

#include <mspack.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "platform/text.h"

namespace upman::host {

// Lists, tests and extracts cabinet entries through libmspack. ReadCabinet walks the whole package
// and reports the first failure in words, while ReadCabinetEntry returns the bytes of one entry or
// nothing, without a reason. Each call creates its own decompressor, and the cabinet opened with
// it must be closed before that decompressor is destroyed. Both take names from CabinetEntryName,
// so listing and lookup decode them alike.
std::u16string CabinetEntryName(const mscabd_file& file) {
    const std::string_view bytes = file.filename;
    if ((file.attribs & MSCAB_ATTRIB_UTF_NAME) != 0) return platform::FromUtf8(bytes);
    std::u16string name;
    // ISO-8859-1 bytes equal the first 256 Unicode codes, so 0xE9 becomes U+00E9. The unsigned
    // type matters: a signed char would widen to 0xFFE9.
    for (const unsigned char byte : bytes) name.push_back(byte);
    return name;
}

std::string MspackErrorText(int code) {
    switch (code) {
        case MSPACK_ERR_OPEN:
            return "cannot open";
        case MSPACK_ERR_READ:
            return "read error";
        case MSPACK_ERR_WRITE:
            return "write error";
        case MSPACK_ERR_SEEK:
            return "seek error";
        case MSPACK_ERR_NOMEMORY:
            return "out of memory";
        case MSPACK_ERR_SIGNATURE:
            return "not a cabinet file";
        case MSPACK_ERR_DATAFORMAT:
            return "damaged cabinet data";
        case MSPACK_ERR_CHECKSUM:
            return "checksum mismatch";
        case MSPACK_ERR_DECRUNCH:
            return "cannot decompress";
        default:
            // Codes without a case of their own, such as MSPACK_ERR_ARGS, are still reported by
            // number.
            return "error " + std::to_string(code);
    }
}

CabinetReport ReadCabinet(const std::filesystem::path& package) {
    CabinetReport report;
    const std::unique_ptr<mscab_decompressor, void (*)(mscab_decompressor*)> decompressor(
        mspack_create_cab_decompressor(nullptr), mspack_destroy_cab_decompressor);
    if (!decompressor) {
        report.failure = "cannot start the cabinet decompressor";
        return report;
    }
    mscab_decompressor* cab = decompressor.get();
    mscabd_cabinet* cabinet = cab->open(cab, package.c_str());
    if (cabinet == nullptr) {
        // libmspack calls a file too short for a cabinet header a read error; a file that does
        // not even start as a cabinet is said to be none, as the system's cabinet library says.
        char signature[4] = {};
        std::ifstream in(package, std::ios::binary);
        // Taken before the read, because a file shorter than four bytes sets the stream's fail
        // state and would then look as if it had not opened.
        const bool opened = static_cast<bool>(in);
        in.read(signature, sizeof signature);
        report.failure =
            opened && std::string_view(signature, static_cast<std::size_t>(in.gcount())) != "MSCF"
                ? MspackErrorText(MSPACK_ERR_SIGNATURE)
                : MspackErrorText(cab->last_error(cab));
        return report;
    }
    // Names are collected in a pass of their own, so the report lists every entry even when
    // decompression stops at a damaged one.
    for (mscabd_file* file = cabinet->files; file != nullptr; file = file->next) {
        report.entries.push_back(CabinetEntryName(*file));
    }
    for (mscabd_file* file = cabinet->files; file != nullptr; file = file->next) {
        // The data goes nowhere: only whether every block decompresses matters here.
        const int result = cab->extract(cab, file, "/dev/null");
        if (result != MSPACK_ERR_OK) {
            report.failure = "entry '" + platform::ToUtf8(CabinetEntryName(*file)) +
                             "': " + MspackErrorText(result);
            // Leaves only the loop, so the cabinet is still closed below.
            break;
        }
    }
    cab->close(cab, cabinet);
    return report;
}

std::optional<std::vector<std::byte>> ReadCabinetEntry(const std::filesystem::path& package,
                                                       std::u16string_view fileName) {
    const std::unique_ptr<mscab_decompressor, void (*)(mscab_decompressor*)> decompressor(
        mspack_create_cab_decompressor(nullptr), mspack_destroy_cab_decompressor);
    if (!decompressor) return std::nullopt;
    mscab_decompressor* cab = decompressor.get();
    mscabd_cabinet* cabinet = cab->open(cab, package.c_str());
    if (cabinet == nullptr) return std::nullopt;
    // Declared after the decompressor and so destroyed before it, on every return below; closing
    // needs the decompressor alive.
    const std::unique_ptr<mscabd_cabinet, std::function<void(mscabd_cabinet*)>> closer(
        cabinet, [cab](mscabd_cabinet* open) { cab->close(cab, open); });
    for (mscabd_file* file = cabinet->files; file != nullptr; file = file->next) {
        const std::u16string name = CabinetEntryName(*file);
        const auto separator = name.find_last_of(u"\\/");
        // For "bin\sub/app.exe" this leaves "app.exe". The view points into name, which must
        // therefore stay a named variable for as long as last is used.
        const std::u16string_view last = separator == std::u16string::npos
                                             ? std::u16string_view(name)
                                             : std::u16string_view(name).substr(separator + 1);
        if (!platform::EqualsIgnoreCase(last, fileName)) continue;
        // libmspack writes entries to files only; a private temporary file takes this one.
        char pattern[] = "/tmp/upman-cabinet-entry-XXXXXX";
        // mkstemp creates the file and writes its final name over the X's, so pattern must be a
        // writable array. The descriptor is not needed, as libmspack opens the file by name.
        const int descriptor = ::mkstemp(pattern);
        if (descriptor < 0) return std::nullopt;
        ::close(descriptor);
        const int result = cab->extract(cab, file, pattern);
        std::optional<std::vector<std::byte>> bytes;
        // On a failed extraction bytes stays empty, and the temporary file is removed in either
        // case.
        if (result == MSPACK_ERR_OK) {
            std::ifstream in(pattern, std::ios::binary);
            const std::vector<char> raw((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
            // Sets the optional even for a zero-length entry, so the caller gets an empty vector
            // and can tell it from a failure.
            bytes.emplace(raw.size());
            if (!raw.empty()) std::memcpy(bytes->data(), raw.data(), raw.size());
        }
        ::unlink(pattern);
        // The first matching entry decides: if it does not decompress, a later one with the same
        // name is not tried.
        return bytes;
    }
    return std::nullopt;
}

}  // namespace upman::host
