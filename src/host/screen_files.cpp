// The screen's picture (libpng) and state (JSON) files, each replaced atomically.
#include "host/screen_files.h"

#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <system_error>

#include "platform/text.h"

namespace upman::host {

namespace {

void AppendJsonString(std::string& out, const std::optional<std::u16string>& text) {
    if (!text) {
        out += "null";
        return;
    }
    constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (const char c : platform::ToUtf8(*text)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
}

std::filesystem::path TemporaryFor(const std::filesystem::path& file) {
    // The process id keeps two processes that draw on one device from sharing a temporary.
    return file.string() + "." + std::to_string(::getpid()) + ".tmp";
}

bool ReplaceWith(const std::filesystem::path& temporary, const std::filesystem::path& file) {
    std::error_code error;
    std::filesystem::rename(temporary, file, error);
    if (!error) return true;
    std::filesystem::remove(temporary, error);
    return false;
}

/// libpng reports errors by longjmp, so nothing here may own anything that needs destroying.
bool EncodePng(std::FILE* out, const Surface& picture) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, out);
    // The picture is mostly flat black with a little text: zlib's fastest level with run-length
    // matching and no row filters keeps a full screen to a couple of milliseconds and still
    // small (about 30 KB for the progress window).
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, Z_RLE);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
                 static_cast<png_uint_32>(picture.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < picture.height; ++y) png_write_row(png, picture.At(0, y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::string ScreenStateJson(const ShownTexts* shown) {
    const ShownTexts none;
    const ShownTexts& texts = shown != nullptr ? *shown : none;
    const auto number = [](bool present, int value) {
        return present ? std::to_string(value) : std::string("null");
    };
    std::string out = "{\n  \"visible\": ";
    out += shown != nullptr ? "true" : "false";
    out += ",\n  \"title\": ";
    AppendJsonString(out, texts.title);
    out += ",\n  \"titleSize\": " + number(texts.title.has_value(), texts.titleSize);
    out += ",\n  \"message\": ";
    AppendJsonString(out, texts.message);
    out += ",\n  \"messageSize\": " + number(texts.message.has_value(), texts.messageSize);
    out += ",\n  \"messageIsError\": ";
    out += texts.message ? (texts.messageIsError ? "true" : "false") : "null";
    out += ",\n  \"progress\": ";
    AppendJsonString(out, texts.progress);
    out += "\n}\n";
    return out;
}

bool WriteFileAtomically(const std::filesystem::path& file, std::string_view contents) {
    const std::filesystem::path temporary = TemporaryFor(file);
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(contents.data(), 1, contents.size(), out) == contents.size();
    if (std::fclose(out) != 0 || !written) {
        std::error_code error;
        std::filesystem::remove(temporary, error);
        return false;
    }
    return ReplaceWith(temporary, file);
}

bool WritePngAtomically(const std::filesystem::path& file, const Surface& picture) {
    const std::filesystem::path temporary = TemporaryFor(file);
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) return false;
    const bool encoded = EncodePng(out, picture);
    if (std::fclose(out) != 0 || !encoded) {
        std::error_code error;
        std::filesystem::remove(temporary, error);
        return false;
    }
    return ReplaceWith(temporary, file);
}

}  // namespace upman::host
