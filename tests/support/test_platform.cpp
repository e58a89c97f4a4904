// The test device.
#include "support/test_platform.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host/host_flash.h"
#include "host/reboot.h"

namespace upman::test {

namespace fs = std::filesystem;

namespace {

// Builds a complete device on a temporary folder and gives tests access to its files from the host
// side. The members depend on each other in declaration order: the folder comes first, this
// function fills it before the device root is made over it, and platform_ is put together last
// from the finished services. The constructor then installs hooks that point back at the object,
// and the destructor takes the reboot hook out again.
const fs::path& MakeDeviceFolders(const fs::path& root) {
    for (const char* folder : {"Nand Flash", "Nand", "windows", ".device"}) {
        fs::create_directories(root / folder);
    }
    return root;
}

}  // namespace

TestPlatform::TestPlatform()
    : device(MakeDeviceFolders(folder_.Path())),
      hostFiles(device, handles),
      files(hostFiles),
      windows(device, debug),
      threads(handles),
      queues(device, handles),
      processes(device, handles),
      devices(handles),
      libraries(device),
      versions(files),
      platform_{files, windows,   messages, clock,     debug,    threads,   queues,
                com,   processes, devices,  libraries, versions, signatures} {
    host::AddKernelModule(libraries);
    // Brings the screen up to date before a process starts.
    processes.SetBeforeStart([this] { windows.FlushScreen(); });
    // The handler counts and returns, so a test goes on after a reboot request.
    host::SetRebootHandler([this] { ++rebootRequests; });
    // The lambda makes a new FlashDevice at each call, so none is shared between calls.
    hostFiles.RegisterDevice(std::u16string(host::FlashDevice::NAME),
                             [this] { return std::make_shared<host::FlashDevice>(device); });
}

TestPlatform::~TestPlatform() {
    // The handler is held outside this object and captures this, so it must go before
    // rebootRequests does.
    host::SetRebootHandler({});
}

fs::path TestPlatform::HostPath(std::string_view relative) const {
    // An absolute argument would replace the root altogether, so relative must not begin with "/".
    return Root() / relative;
}

void TestPlatform::WriteHostFile(std::string_view relative, std::string_view contents) const {
    const fs::path path = HostPath(relative);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // A failed open also makes the write fail, so this one check covers both.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string TestPlatform::ReadHostFile(std::string_view relative) const {
    std::ifstream in(HostPath(relative), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + HostPath(relative).string());
    std::ostringstream contents;
    // For an empty file this sets the fail bit of contents, but str() still gives the empty
    // string.
    contents << in.rdbuf();
    return contents.str();
}

bool TestPlatform::HostExists(std::string_view relative) const {
    std::error_code error;
    // The link itself is examined, not its target, so a dangling link counts as existing. A failed
    // lookup gives false.
    return fs::exists(fs::symlink_status(HostPath(relative), error));
}

platform::HWND TestPlatform::ShowConsoleWindow() {
    using namespace platform;
    WNDCLASSW windowClass;
    // A window procedure is a plain function pointer, so the lambda cannot capture windows and
    // asks CallingWindowing() instead.
    windowClass.lpfnWndProc = [](HWND window, UINT message, WPARAM w, LPARAM l) -> LRESULT {
        return CallingWindowing().DefWindowProcW(window, message, w, l);
    };
    windowClass.lpszClassName = u"CONSOLE";
    windows.RegisterClassW(windowClass);
    return windows.CreateWindowExW(0, u"CONSOLE", u"VLT_GUI_CONSOLE", 0, 0, 0, 10, 10, nullptr,
                                   nullptr, HINSTANCE{1}, nullptr);
}

}  // namespace upman::test
