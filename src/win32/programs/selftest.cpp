// A program an update runs once everything is installed (listed under TestSuite): it checks
// that the application folder holds what the update brought and leaves its report in
// "\Nand Flash\selftest.log" of the device named by UPMAN_DEVICE_ROOT:
//   selftest run with: <first argument>
//   ok: console.exe            (or "missing: console.exe")
//   ok: readme.txt             (or "missing: readme.txt")
// The report is written under a new name and renamed into place, so it is whole or absent.
#include <cstdio>
#include <string>

#include "win32/windows_api.h"

// After <windows.h>: shellapi.h needs its types.
#include <shellapi.h>

namespace {

std::wstring DeviceRoot() {
    const DWORD size = ::GetEnvironmentVariableW(L"UPMAN_DEVICE_ROOT", nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(L"UPMAN_DEVICE_ROOT", value.data(), size);
    value.resize(length < size ? length : 0);
    while (!value.empty() && (value.back() == L'\\' || value.back() == L'/')) value.pop_back();
    return value;
}

/// The first argument of this process's command line, empty when there is none.
std::wstring FirstArgument() {
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (arguments == nullptr) return {};
    std::wstring first = count > 1 ? arguments[1] : L"";
    ::LocalFree(arguments);
    return first;
}

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                          nullptr, nullptr);
    return out;
}

}  // namespace

int main() {
    const std::wstring application = DeviceRoot() + L"\\Nand Flash\\";
    std::string report = "selftest run with: " + Utf8(FirstArgument()) + "\n";
    for (const wchar_t* name : {L"console.exe", L"readme.txt"}) {
        const bool present =
            ::GetFileAttributesW((application + name).c_str()) != INVALID_FILE_ATTRIBUTES;
        report += (present ? "ok: " : "missing: ") + Utf8(name) + "\n";
    }
    const std::wstring log = application + L"selftest.log";
    const std::wstring fresh = log + L".new";
    const HANDLE file = ::CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "selftest: cannot write %s (error %lu)\n", Utf8(fresh).c_str(),
                     ::GetLastError());
        return 1;
    }
    DWORD written = 0;
    const bool whole =
        ::WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &written, nullptr) &&
        written == report.size() && ::FlushFileBuffers(file);
    ::CloseHandle(file);
    if (!whole || !::MoveFileExW(fresh.c_str(), log.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        std::fprintf(stderr, "selftest: cannot write %s (error %lu)\n", Utf8(log).c_str(),
                     ::GetLastError());
        ::DeleteFileW(fresh.c_str());
        return 1;
    }
    return 0;
}
