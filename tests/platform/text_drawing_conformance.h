// What the text drawing conformance table runs against: one implementation of
// platform::Windowing, made afresh for every case.
#pragma once

#include <memory>

#include "platform/windowing.h"

namespace upman::test {

/// The implementations the table knows, for the cases where one of them is known to differ.
enum class WindowingBackend { HOST, WINE };

class TextDrawingBackend {
  public:
    virtual ~TextDrawingBackend() = default;
    virtual platform::Windowing& Windows() = 0;
};

/// The backend this test program is built for, and a fresh instance of it.
WindowingBackend CurrentWindowingBackend();
std::unique_ptr<TextDrawingBackend> MakeTextDrawingBackend();

}  // namespace upman::test
