// PNG reading through libpng's simplified interface.
#include "support/png_file.h"

#include <png.h>

namespace upman::test {

// Decodes in libpng's two steps: the header gives the size, then the pixels are read into a buffer
// made to fit.
std::optional<RgbPicture> ReadPng(const std::filesystem::path& file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, file.c_str()) == 0) return std::nullopt;
    // Must be set before PNG_IMAGE_SIZE, which depends on it: a 2 by 2 picture needs 12 bytes.
    image.format = PNG_FORMAT_RGB;
    RgbPicture picture;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return std::nullopt;
    }
    return picture;
}

}  // namespace upman::test
