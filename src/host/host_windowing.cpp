// Windows, device contexts and drawing objects of the simulated screen.
#include "host/host_windowing.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "host/font_cache.h"
#include "host/screen_files.h"
#include "host/surface.h"
#include "host/text_drawing.h"
#include "host/window_registry.h"
#include "platform/text.h"

namespace upman::host {

using namespace platform;

// A class as RegisterClassW stored it. CreateWindowExW copies its name and procedure into the
// window, so a window never looks its class up again.
struct HostWindowing::WindowClass {
    std::u16string name;
    WNDPROC procedure = nullptr;
    ATOM atom = 0;
};

// One window of this process. Drawing calls change only its own surface; the pixels reach the
// screen when PresentLocked next composes the visible windows. A Window is read and changed with
// mutex_ held.
struct HostWindowing::Window {
    std::u16string className;
    std::u16string name;
    WNDPROC procedure = nullptr;
    // Only WS_EX_TOPMOST is looked at here: it places the window in the order that FindWindowW
    // searches and PresentLocked paints.
    DWORD exStyle = 0;
    int x = 0;
    int y = 0;
    Surface surface;
    LONG_PTR userData = 0;
    bool visible = false;
    // Starts true so that the first UpdateWindow of a visible window sends WM_PAINT. BeginPaint
    // and DefWindowProcW clear it; InvalidateRect and a ShowWindow that reveals the window set it
    // again.
    bool invalid = true;
    // The texts DrawTextW recognised since the last BeginPaint. PresentLocked hands those of the
    // uppermost visible window to the recorder with the picture.
    ShownTexts shown;
};

// Drawing state that lives from BeginPaint or GetDC until EndPaint or ReleaseDC. DestroyWindow
// drops the contexts of its window, so while an entry is in dcs_ its window exists; FillRect and
// DrawTextW rely on that and use the looked-up window without a null check.
struct HostWindowing::DeviceContext {
    std::uintptr_t window = 0;
    /// Opened by BeginPaint rather than GetDC.
    bool paint = false;
    HFONT font = nullptr;
    // Copied from the font object, together with fontHeight, when the font is selected, so that
    // drawing and measuring need no lookup in objects_.
    SizedFont* fontData = nullptr;
    LONG fontHeight = 0;
    COLORREF textColour = RGB(0, 0, 0);
    int backgroundMode = OPAQUE;
};

// A brush or a font, told apart by kind: colour has a meaning only for BRUSH, font and height only
// for FONT. SelectObject and FillRect check kind before they use the rest.
struct HostWindowing::GdiObject {
    enum class Kind { BRUSH, FONT };
    Kind kind = Kind::BRUSH;
    COLORREF colour = 0;
    SizedFont* font = nullptr;
    LONG height = 0;
    /// Stock objects are never deleted.
    bool stock = false;
};

namespace {

constexpr std::u16string_view DEFAULT_FACE = u"Arial";

// Handles are numbers counted up in nextHandle_ and dressed as pointer types. They are keys into
// the maps and must never be dereferenced.
template <typename Handle>
Handle ToHandle(std::uintptr_t value) {
    return reinterpret_cast<Handle>(value);
}

template <typename Handle>
std::uintptr_t FromHandle(Handle handle) {
    return reinterpret_cast<std::uintptr_t>(handle);
}

// A null wanted name matches every window, so FindWindowW can search by class alone, by title
// alone or by both.
bool NameMatches(const char16_t* wanted, const std::u16string& name) {
    return wanted == nullptr || EqualsIgnoreCase(TerminatedView(wanted), name);
}

}  // namespace

/// Screen surfaces to compose into. A fresh surface of a whole screen costs more than the
/// composing (the allocator hands back new pages, and each faults in), so a surface the
/// recorder has finished with comes back here, whichever thread lets it go last.
class ScreenPool : public std::enable_shared_from_this<ScreenPool> {
  public:
    /// Spare surfaces kept; more are freed. A burst of repaints deeper than this, while the
    /// recorder is behind, takes fresh surfaces.
    static constexpr std::size_t SPARES = 8;

    /// A surface of the size, its pixels left from earlier use.
    std::shared_ptr<Surface> Take(int width, int height) {
        // Declared outside the locked block so that allocating a surface, or freeing one of the
        // wrong size, happens without holding up a thread that is giving one back.
        std::unique_ptr<Surface> surface;
        {
            const std::lock_guard lock(mutex_);
            if (!spares_.empty()) {
                surface = std::move(spares_.back());
                spares_.pop_back();
            }
        }
        // A spare of another size is dropped and replaced by a fresh surface. Fresh or reused, the
        // caller has to overwrite every pixel it does not want left over.
        if (!surface || surface->width != width || surface->height != height) {
            surface = std::make_unique<Surface>(width, height);
        }
        // The deleter holds the pool weakly: a surface that outlives the pool is simply freed by
        // owned, and surfaces in use do not keep the pool alive. weak_from_this needs the pool to
        // be owned by a shared_ptr, as the constructor of HostWindowing arranges with make_shared.
        return {surface.release(), [pool = weak_from_this()](Surface* used) {
                    std::unique_ptr<Surface> owned(used);
                    if (const auto alive = pool.lock()) alive->Give(std::move(owned));
                }};
    }

    /// Fills the spares with surfaces of the size, their memory touched.
    void Prepare(int width, int height) {
        // Only tops the spares up: with 3 already there, 5 are added. Those present count whatever
        // their size. The lock is held throughout, so a Take that comes meanwhile waits and then
        // finds a spare.
        const std::lock_guard lock(mutex_);
        while (spares_.size() < SPARES) spares_.push_back(std::make_unique<Surface>(width, height));
    }

    /// Frees the spares.
    void Release() {
        // The spares are swapped out under the lock and freed after it is released, when this
        // vector goes out of scope. Surfaces still in use are not affected; they come back through
        // Give later and become spares again.
        std::vector<std::unique_ptr<Surface>> spares;
        {
            const std::lock_guard lock(mutex_);
            spares.swap(spares_);
        }
    }

  private:
    // Runs on whichever thread drops the last reference, which may be one that is inside
    // PresentLocked and holds the windowing mutex_. The order is therefore windowing lock first,
    // pool lock second; the pool must never call back into HostWindowing.
    void Give(std::unique_ptr<Surface> surface) {
        const std::lock_guard lock(mutex_);
        if (spares_.size() < SPARES) spares_.push_back(std::move(surface));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Surface>> spares_;
};

namespace {

/// The device's boot count as the supervisor last wrote it; nothing when it does not read.
std::optional<long> BootCount(const DeviceRoot& device) {
    // A missing, unreadable or non-numeric file makes the extraction fail and gives nothing, as
    // does a negative number. 0 is a valid count.
    std::ifstream in(device.StateDir() / "boots");
    long boots = 0;
    if (!(in >> boots) || boots < 0) return std::nullopt;
    return boots;
}

}  // namespace

// The screen begins as a fresh surface so that ScreenPixel has something to read before the first
// PresentLocked. The boot count is read once, here, and handed to the recorder.
HostWindowing::HostWindowing(const DeviceRoot& device, DebugOutput& debug,
                             ScreenRecorder::Options recording)
    : device_(device),
      debug_(debug),
      fonts_(std::make_unique<FontCache>(debug)),
      screenWidth_(device.Settings().ScreenWidth()),
      screenHeight_(device.Settings().ScreenHeight()),
      screens_(std::make_shared<ScreenPool>()),
      screen_(std::make_shared<const Surface>(screenWidth_, screenHeight_)),
      recorder_(device.StateDir(), debug, BootCount(device), std::move(recording)) {
    // A device context starts with the system font, as in GDI; "Arial" stands for it here.
    const std::uintptr_t handle = nextHandle_++;
    // Marked as stock, so DeleteObject leaves it in place and OpenDcLocked can count on finding
    // it. Windows, device contexts and drawing objects all take their numbers from nextHandle_, so
    // a handle of one kind does not match an entry of another.
    objects_[handle] = GdiObject{GdiObject::Kind::FONT, 0,
                                 fonts_->Get(DEFAULT_FACE, FontCache::DEFAULT_CELL_HEIGHT),
                                 FontCache::DEFAULT_CELL_HEIGHT, true};
    stockFont_ = ToHandle<HFONT>(handle);
}

// Defined here rather than in the header because the members that own windows and other types can
// only be destroyed where those types are complete.
HostWindowing::~HostWindowing() = default;

// The caller holds mutex_, and the pointer is good only while it stays held: once it is released,
// another thread or a window procedure may destroy the window. That is why methods look the window
// up again after each Send.
HostWindowing::Window* HostWindowing::FindWindowLocked(HWND window) const {
    const auto found = windows_.find(FromHandle(window));
    return found == windows_.end() ? nullptr : found->second.get();
}

// The caller holds mutex_. The result points into dcs_ and must not be used after the context is
// released.
HostWindowing::DeviceContext* HostWindowing::FindDcLocked(HDC dc) {
    const auto found = dcs_.find(FromHandle(dc));
    return found == dcs_.end() ? nullptr : &found->second;
}

// Calls the window's procedure directly on the calling thread and returns its result; nothing is
// queued. A handle that names no window gives 0, the same as a procedure that returns 0.
LRESULT HostWindowing::Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC procedure = nullptr;
    {
        const std::lock_guard lock(mutex_);
        if (const Window* found = FindWindowLocked(window)) procedure = found->procedure;
    }
    // The procedure calls back into this object, so the lock is not held while it runs.
    return procedure == nullptr
               ? 0
               : CallWindowProcW(*this, procedure, window, message, wParam, lParam);
}

ATOM HostWindowing::RegisterClassW(const WNDCLASSW& windowClass) {
    if (windowClass.lpszClassName == nullptr || windowClass.lpfnWndProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::lock_guard lock(mutex_);
    const std::u16string_view name = TerminatedView(windowClass.lpszClassName);
    // Class names are compared without regard to case, so "Main" and "MAIN" are the same class and
    // the second registration fails.
    for (const WindowClass& known : classes_) {
        if (EqualsIgnoreCase(known.name, name)) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    }
    classes_.push_back({std::u16string(name), windowClass.lpfnWndProc, nextAtom_++});
    return classes_.back().atom;
}

// Puts the window into windows_ first and then sends WM_CREATE, so the procedure can already use
// the handle, for example to set its user data. Parent, menu, instance and parameter are ignored,
// and WM_CREATE carries 0 in both parameters.
HWND HostWindowing::CreateWindowExW(DWORD exStyle, const char16_t* className,
                                    const char16_t* windowName, DWORD style, int x, int y,
                                    int width, int height, HWND /*parent*/, HMENU /*menu*/,
                                    HINSTANCE /*instance*/, void* /*param*/) {
    HWND handle = nullptr;
    {
        const std::lock_guard lock(mutex_);
        const auto windowClass =
            std::find_if(classes_.begin(), classes_.end(), [&](const WindowClass& known) {
                return className != nullptr &&
                       EqualsIgnoreCase(known.name, TerminatedView(className));
            });
        if (windowClass == classes_.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        auto window = std::make_unique<Window>();
        window->className = windowClass->name;
        window->name = std::u16string(TerminatedView(windowName));
        window->procedure = windowClass->procedure;
        window->exStyle = exStyle;
        window->x = x;
        window->y = y;
        window->surface = Surface(width, height);
        window->visible = (style & WS_VISIBLE) != 0;
        const std::uintptr_t id = nextHandle_++;
        windows_[id] = std::move(window);
        handle = ToHandle<HWND>(id);
    }
    // A procedure refuses the window by returning -1. The window is then destroyed like any other,
    // so it also receives WM_DESTROY. The error is set after that, since the calls made on the way
    // may change the last error.
    if (Send(handle, WM_CREATE, 0, 0) == -1) {
        DestroyWindow(handle);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const std::lock_guard lock(mutex_);
    // Looked up again because the procedure ran without the lock and may have hidden or destroyed
    // the window.
    if (const Window* window = FindWindowLocked(handle); window != nullptr && window->visible) {
        PresentLocked();
    }
    return handle;
}

// Works in three steps: check the handle under the lock, send WM_DESTROY without it while the
// window still exists, then take the lock again to remove it.
BOOL HostWindowing::DestroyWindow(HWND window) {
    {
        const std::lock_guard lock(mutex_);
        if (FindWindowLocked(window) == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
    }
    Send(window, WM_DESTROY, 0, 0);
    const std::lock_guard lock(mutex_);
    const auto found = windows_.find(FromHandle(window));
    // The procedure, or another thread, removed the window while the lock was free; the work is
    // done, so this counts as success.
    if (found == windows_.end()) return TRUE;
    const bool wasVisible = found->second->visible;
    // Contexts still open on the window go before the window does, so that no entry in dcs_ names
    // a window that is gone.
    std::erase_if(dcs_, [&](const auto& entry) { return entry.second.window == found->first; });
    windows_.erase(found);
    if (wasVisible) PresentLocked();
    return TRUE;
}

// Returns whether the window was visible before, not whether the call succeeded. The screen is
// presented only when visibility changes. A window just shown appears with the pixels its surface
// already has and is marked for repainting at the next UpdateWindow.
BOOL HostWindowing::ShowWindow(HWND window, int command) {
    const std::lock_guard lock(mutex_);
    Window* found = FindWindowLocked(window);
    if (found == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    const bool wasVisible = found->visible;
    found->visible = command != SW_HIDE;
    if (found->visible != wasVisible) {
        if (found->visible) found->invalid = true;
        PresentLocked();
    }
    return wasVisible ? TRUE : FALSE;
}

// Paints at once, on the calling thread, but only when the window is both visible and invalid. The
// check sits in its own block so that the lock is free before WM_PAINT is sent, as the procedure
// calls BeginPaint and EndPaint.
BOOL HostWindowing::UpdateWindow(HWND window) {
    {
        const std::lock_guard lock(mutex_);
        const Window* found = FindWindowLocked(window);
        if (found == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (!found->visible || !found->invalid) return TRUE;
    }
    Send(window, WM_PAINT, 0, 0);
    return TRUE;
}

// Marks the whole window whatever rectangle is given, and sends nothing: the repaint happens at
// the next UpdateWindow. Repeated calls before then lead to a single paint.
BOOL HostWindowing::InvalidateRect(HWND window, const RECT* /*rect*/, BOOL /*erase*/) {
    const std::lock_guard lock(mutex_);
    Window* found = FindWindowLocked(window);
    if (found == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    found->invalid = true;
    return TRUE;
}

LONG_PTR HostWindowing::SetWindowLongW(HWND window, int index, LONG_PTR value) {
    const std::lock_guard lock(mutex_);
    Window* found = FindWindowLocked(window);
    if (found == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The user data is the only value kept per window; every other index is refused.
    if (index != GWL_USERDATA) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    // A previous value of 0 is told from a failure by the last error, as on the device.
    SetLastError(ERROR_SUCCESS);
    return std::exchange(found->userData, value);
}

LONG_PTR HostWindowing::GetWindowLongW(HWND window, int index) {
    const std::lock_guard lock(mutex_);
    const Window* found = FindWindowLocked(window);
    if (found == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (index != GWL_USERDATA) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    // Unlike SetWindowLongW, this leaves the last error as it was, so a caller that must tell a
    // stored 0 from a failure clears the last error first.
    return found->userData;
}

LRESULT HostWindowing::DefWindowProcW(HWND window, UINT message, WPARAM /*wParam*/,
                                      LPARAM /*lParam*/) {
    // A procedure that passes WM_PAINT on has its window validated here; otherwise each
    // UpdateWindow would send WM_PAINT again. Other messages do nothing and give 0, which lets
    // WM_CREATE succeed.
    if (message == WM_PAINT) {
        const std::lock_guard lock(mutex_);
        if (Window* found = FindWindowLocked(window)) found->invalid = false;
    }
    return 0;
}

// The client area is the whole surface, as windows have no frame or caption here: a window created
// 320 by 240 gives {0, 0, 320, 240} wherever it stands on the screen.
BOOL HostWindowing::GetClientRect(HWND window, RECT* rect) {
    const std::lock_guard lock(mutex_);
    const Window* found = FindWindowLocked(window);
    if (found == nullptr || rect == nullptr) {
        SetLastError(found == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *rect = {0, 0, found->surface.width, found->surface.height};
    return TRUE;
}

HWND HostWindowing::FindWindowW(const char16_t* className, const char16_t* windowName) {
    const std::lock_guard lock(mutex_);
    const auto matches = [&](const auto& entry) {
        return NameMatches(className, entry.second->className) &&
               NameMatches(windowName, entry.second->name);
    };
    // Top of the z-order first: the top-most windows, then the others, newest first.
    for (const bool topmost : {true, false}) {
        for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
            const bool isTopmost = (it->second->exStyle & WS_EX_TOPMOST) != 0;
            if (isTopmost == topmost && matches(*it)) return ToHandle<HWND>(it->first);
        }
    }
    // A window of another device process: found, though this process cannot draw in it. The
    // handle names no window here, so every other operation on it fails.
    if (FindPublishedWindow(device_, className, windowName)) return FOREIGN_WINDOW;
    return nullptr;
}

// The caller holds mutex_. A new context has the stock font, black text and an opaque background,
// whatever earlier contexts of the window had selected.
HDC HostWindowing::OpenDcLocked(HWND window, bool paint) {
    if (FindWindowLocked(window) == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const GdiObject& stock = objects_.at(FromHandle(stockFont_));
    const std::uintptr_t id = nextHandle_++;
    dcs_[id] = DeviceContext{FromHandle(window), paint, stockFont_, stock.font, stock.height};
    return ToHandle<HDC>(id);
}

HDC HostWindowing::BeginPaint(HWND window, PAINTSTRUCT* paint) {
    const std::lock_guard lock(mutex_);
    Window* found = FindWindowLocked(window);
    if (found == nullptr || paint == nullptr) {
        SetLastError(found == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Cleared before any drawing, so an InvalidateRect made during the paint survives EndPaint and
    // leads to another one.
    found->invalid = false;
    // A paint draws the window anew: what it showed before is gone.
    found->shown.title.reset();
    found->shown.message.reset();
    found->shown.progress.reset();
    paint->hdc = OpenDcLocked(window, true);
    paint->fErase = FALSE;
    paint->rcPaint = {0, 0, found->surface.width, found->surface.height};
    return paint->hdc;
}

BOOL HostWindowing::EndPaint(HWND window, const PAINTSTRUCT* paint) {
    const std::lock_guard lock(mutex_);
    const Window* found = FindWindowLocked(window);
    // The erase is part of the test: it runs only when the window and paint are valid, and a
    // context that was already closed makes the call fail.
    if (found == nullptr || paint == nullptr || dcs_.erase(FromHandle(paint->hdc)) == 0) {
        SetLastError(found == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // FillRect and DrawTextW do not present, so the result of a whole paint goes to the screen
    // here in one step.
    if (found->visible) PresentLocked();
    return TRUE;
}

HDC HostWindowing::GetDC(HWND window) {
    const std::lock_guard lock(mutex_);
    return OpenDcLocked(window, false);
}

int HostWindowing::ReleaseDC(HWND window, HDC dc) {
    const std::lock_guard lock(mutex_);
    const auto found = dcs_.find(FromHandle(dc));
    // A context is released only by the window it was opened for. A mismatch gives 0 and leaves
    // both the context and the last error alone.
    if (found == dcs_.end() || found->second.window != FromHandle(window)) return 0;
    dcs_.erase(found);
    if (const Window* owner = FindWindowLocked(window); owner != nullptr && owner->visible) {
        PresentLocked();
    }
    return 1;
}

HBRUSH HostWindowing::CreateSolidBrush(COLORREF colour) {
    const std::lock_guard lock(mutex_);
    const std::uintptr_t id = nextHandle_++;
    objects_[id] = GdiObject{GdiObject::Kind::BRUSH, colour};
    return ToHandle<HBRUSH>(id);
}

HFONT HostWindowing::CreateFontIndirectW(const LOGFONTW* font) {
    if (font == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The name ends at the first null character or, when there is none, at the end of the array,
    // so a name that fills lfFaceName is not read past its end.
    const std::u16string_view name(font->lfFaceName, std::find(std::begin(font->lfFaceName),
                                                               std::end(font->lfFaceName), u'\0') -
                                                         std::begin(font->lfFaceName));
    const std::lock_guard lock(mutex_);
    // An empty face name means the default face. The requested height is also kept in the object
    // as given, because DrawTextW reports it as the size of a title or message.
    SizedFont* sized = fonts_->Get(name.empty() ? DEFAULT_FACE : name, font->lfHeight);
    if (sized == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const std::uintptr_t id = nextHandle_++;
    objects_[id] = GdiObject{GdiObject::Kind::FONT, 0, sized, font->lfHeight};
    return ToHandle<HFONT>(id);
}

BOOL HostWindowing::DeleteObject(HGDIOBJ object) {
    const std::lock_guard lock(mutex_);
    const auto found = objects_.find(FromHandle(object));
    if (found == objects_.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Deleting the stock font reports success and changes nothing.
    if (!found->second.stock) objects_.erase(found);
    return TRUE;
}

// Only fonts can be selected; a brush is refused, as FillRect takes its brush directly. The
// previous font's handle is returned so that the caller can put it back.
HGDIOBJ HostWindowing::SelectObject(HDC dc, HGDIOBJ object) {
    const std::lock_guard lock(mutex_);
    DeviceContext* context = FindDcLocked(dc);
    const auto found = objects_.find(FromHandle(object));
    if (context == nullptr || found == objects_.end() ||
        found->second.kind != GdiObject::Kind::FONT) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    context->fontData = found->second.font;
    context->fontHeight = found->second.height;
    return std::exchange(context->font, object);
}

int HostWindowing::FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    const std::lock_guard lock(mutex_);
    const DeviceContext* context = FindDcLocked(dc);
    const auto found = objects_.find(FromHandle(brush));
    if (context == nullptr || rect == nullptr || found == objects_.end() ||
        found->second.kind != GdiObject::Kind::BRUSH) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    FindWindowLocked(ToHandle<HWND>(context->window))->surface.Fill(*rect, found->second.colour);
    return 1;
}

COLORREF HostWindowing::SetTextColor(HDC dc, COLORREF colour) {
    const std::lock_guard lock(mutex_);
    DeviceContext* context = FindDcLocked(dc);
    if (context == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return CLR_INVALID;
    }
    return std::exchange(context->textColour, colour);
}

int HostWindowing::SetBkMode(HDC dc, int mode) {
    const std::lock_guard lock(mutex_);
    DeviceContext* context = FindDcLocked(dc);
    if (context == nullptr || (mode != TRANSPARENT && mode != OPAQUE)) {
        SetLastError(context == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    return std::exchange(context->backgroundMode, mode);
}

int HostWindowing::DrawTextW(HDC dc, const char16_t* text, int count, RECT* rect, UINT format) {
    const std::lock_guard lock(mutex_);
    const DeviceContext* context = FindDcLocked(dc);
    if (context == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // A count of -1 means the text ends at its null character; a smaller one is refused. The
    // context has no font data when the font cache gave none for the stock font and no other font
    // has been selected.
    if (text == nullptr || rect == nullptr || count < -1 || context->fontData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string_view units =
        count == -1 ? TerminatedView(text)
                    : std::u16string_view(text, static_cast<std::size_t>(count));
    // Measuring draws nothing and changes nothing the window shows.
    if ((format & DT_CALCRECT) != 0) return MeasureText(*context->fontData, units, rect, format);
    Window* window = FindWindowLocked(ToHandle<HWND>(context->window));
    std::u16string shown;
    const int height = DrawText(window->surface, *context->fontData, units, *rect, format,
                                TextStyle{context->textColour, context->backgroundMode}, &shown);

    // What the window shows is recognised by how each text is laid out.
    ShownTexts& texts = window->shown;
    // The formats are compared for equality, not by single flags: DT_RIGHT with any further flag
    // is drawn but not recorded. Progress counts from either kind of context, so it can be redrawn
    // through GetDC between paints, each text replacing the last. Title and message count only
    // within a paint.
    if (format == DT_RIGHT) {
        texts.progress = std::move(shown);
    } else if (context->paint && format == DT_CENTER) {
        texts.title = std::move(shown);
        texts.titleSize = context->fontHeight;
    } else if (context->paint && format == (DT_CENTER | DT_WORDBREAK)) {
        texts.message = std::move(shown);
        texts.messageSize = context->fontHeight;
        // The text colour alone tells an error from an ordinary message, so a change to the colour
        // that errors are drawn in has to be made here as well.
        texts.messageIsError = context->textColour == RGB(200, 0, 0);
    }
    return height;
}

int HostWindowing::GetSystemMetrics(int index) {
    switch (index) {
        case SM_CXSCREEN:
            return screenWidth_;
        case SM_CYSCREEN:
            return screenHeight_;
        default:
            return 0;
    }
}

// Reads the screen as last composed; drawing that has not been presented yet shows only in
// WindowPixel.
COLORREF HostWindowing::ScreenPixel(int x, int y) const {
    const std::lock_guard lock(mutex_);
    return screen_->Pixel(x, y);
}

// Runs without mutex_, so other threads can go on drawing and presenting meanwhile.
void HostWindowing::FlushScreen() {
    recorder_.Drain();
}

void HostWindowing::PrepareScreens() {
    screens_->Prepare(screenWidth_, screenHeight_);
}

void HostWindowing::ReleaseScreens() {
    screens_->Release();
}

COLORREF HostWindowing::WindowPixel(HWND window, int x, int y) const {
    const std::lock_guard lock(mutex_);
    const Window* found = FindWindowLocked(window);
    return found == nullptr ? CLR_INVALID : found->surface.Pixel(x, y);
}

// Composes all visible windows into a new picture, keeps it as the current screen and passes it to
// the recorder. The caller holds mutex_, so the windows cannot change during the copying.
void HostWindowing::PresentLocked() {
    // Bottom to top: ordinary windows, then the top-most ones, each in creation order.
    std::vector<const Window*> order;
    for (const bool topmost : {false, true}) {
        for (const auto& [id, window] : windows_) {
            if (window->visible && ((window->exStyle & WS_EX_TOPMOST) != 0) == topmost) {
                order.push_back(window.get());
            }
        }
    }
    // Another surface each time: the recorder may still be encoding the one before. What no
    // window covers is black; usually a window covers the whole screen.
    std::shared_ptr<Surface> screen = screens_->Take(screenWidth_, screenHeight_);
    // One window has to cover the screen by itself: two halves side by side do not count, and the
    // black fill is then merely redundant. The fill cannot be skipped otherwise, as the surface
    // from the pool still holds an older picture.
    const bool covered = std::any_of(order.begin(), order.end(), [&](const Window* window) {
        return window->x <= 0 && window->y <= 0 &&
               window->x + window->surface.width >= screenWidth_ &&
               window->y + window->surface.height >= screenHeight_;
    });
    if (!covered) std::fill(screen->rgb.begin(), screen->rgb.end(), 0);
    for (const Window* window : order) {
        // The clipped area is in screen coordinates; subtracting the window's position gives the
        // source pixel. For a window 100 wide at x = -10, the area starts at column 0 and is 90
        // wide, so each row copies 90 × 3 = 270 bytes from column 10 of the window.
        const RECT area = screen->Clip({window->x, window->y, window->x + window->surface.width,
                                        window->y + window->surface.height});
        if (area.left >= area.right) continue;
        const auto rowBytes = static_cast<std::size_t>(area.right - area.left) * 3;
        for (int y = area.top; y < area.bottom; ++y) {
            std::copy_n(window->surface.At(area.left - window->x, y - window->y), rowBytes,
                        screen->At(area.left, y));
        }
    }
    // From here on the picture is shared with the recorder and must not be written to again.
    // Replacing the old screen may drop its last reference, which returns that surface to the
    // pool.
    screen_ = screen;

    ScreenFrame frame;
    frame.picture = std::move(screen);
    // Only the uppermost visible window's texts go with the picture, even where lower windows can
    // still be seen. With no visible window the texts stay empty.
    if (!order.empty()) frame.shown = order.back()->shown;
    frame.time = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    recorder_.Record(std::move(frame));
}

}  // namespace upman::host
