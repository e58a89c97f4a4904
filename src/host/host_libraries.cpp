// Dynamic libraries on the host, through dlopen and dlsym.
#include "host/host_libraries.h"

#include <dlfcn.h>

#include <iostream>

#include "platform/text.h"

namespace upman::host {

using platform::FARPROC;
using platform::HMODULE;

namespace {

// Folds one code unit at a time, so the length never changes. Registration and lookup both go
// through here, which is what makes their keys agree whatever the case.
std::u16string FoldedName(std::u16string_view name) {
    std::u16string folded(name);
    for (auto& unit : folded) unit = platform::FoldCase(unit);
    return folded;
}

// Only a backslash separates folders: u"\\Windows\\a.dll" gives u"a.dll", a bare name comes back
// whole, and a path ending in a backslash gives an empty view.
std::u16string_view LastComponent(std::u16string_view path) {
    const auto slash = path.find_last_of(u'\\');
    return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

HostLibraries::~HostLibraries() {
    for (const auto& [id, module] : modules_) {
        // LoadLibraryW calls dlopen for every reference it counts, so each one still held needs
        // its own dlclose.
        for (int i = 0; module.shared != nullptr && i < module.references; ++i) {
            ::dlclose(module.shared);
        }
    }
}

void HostLibraries::AddBuiltInModule(std::u16string name,
                                     std::map<std::u16string, FARPROC> exports) {
    std::lock_guard lock(mutex_);
    // Registering a name again replaces the table inside the same map node, so modules already
    // loaded keep a valid pointer and see the new entries.
    builtIns_[FoldedName(name)] = std::move(exports);
}

HMODULE HostLibraries::LoadLibraryW(std::u16string_view path) {
    std::lock_guard lock(mutex_);
    Module loaded;
    // Built-in modules are looked up first, so they win over a file at the same device path, which
    // is then never resolved.
    if (const auto builtIn = builtIns_.find(FoldedName(LastComponent(path)));
        builtIn != builtIns_.end()) {
        loaded.exports = &builtIn->second;
    } else {
        platform::DWORD error = 0;
        const auto resolved = root_.Resolve(path, &error);
        if (!resolved || !resolved->exists) {
            platform::SetLastError(platform::ERROR_MOD_NOT_FOUND);
            return platform::NULL_MODULE;
        }
        // RTLD_NOW makes an undefined function fail the load here instead of at its first call;
        // RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded later.
        loaded.shared = ::dlopen(resolved->hostPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (loaded.shared == nullptr) {
            std::cerr << "upman: LoadLibraryW " << platform::ToUtf8(path) << ": " << ::dlerror()
                      << "\n";
            platform::SetLastError(platform::ERROR_MOD_NOT_FOUND);
            return platform::NULL_MODULE;
        }
    }
    // The same library loaded again is the same module with one more reference; dlopen
    // counts its own references alongside.
    for (auto& [id, module] : modules_) {
        // One of the two pointers is null in every module, so comparing both matches a shared
        // object by its dlopen handle and a built-in by its table's address.
        if (module.shared == loaded.shared && module.exports == loaded.exports) {
            ++module.references;
            return HMODULE{id};
        }
    }
    // Ids run 0x10000, 0x20000 and so on, and a freed one is not handed out again, so a stale
    // handle is not found instead of naming a newer module.
    const std::uintptr_t id = next_;
    next_ += 0x10000;
    loaded.references = 1;
    modules_.emplace(id, loaded);
    return HMODULE{id};
}

FARPROC HostLibraries::GetProcAddressW(HMODULE module, std::u16string_view name) {
    std::lock_guard lock(mutex_);
    const auto found = modules_.find(static_cast<std::uintptr_t>(module));
    if (found == modules_.end()) {
        platform::SetLastError(platform::ERROR_INVALID_HANDLE);
        return nullptr;
    }
    FARPROC entry = nullptr;
    if (found->second.exports != nullptr) {
        // Unlike module names, export names must match in case.
        if (const auto it = found->second.exports->find(std::u16string(name));
            it != found->second.exports->end()) {
            entry = it->second;
        }
    } else {
        const std::string symbol = platform::ToUtf8(name);
        // A symbol's address arrives as a data pointer; POSIX guarantees it converts to a
        // function pointer.
        entry = reinterpret_cast<FARPROC>(::dlsym(found->second.shared, symbol.c_str()));
    }
    if (entry == nullptr) platform::SetLastError(platform::ERROR_PROC_NOT_FOUND);
    return entry;
}

platform::BOOL HostLibraries::FreeLibrary(HMODULE module) {
    std::lock_guard lock(mutex_);
    const auto found = modules_.find(static_cast<std::uintptr_t>(module));
    if (found == modules_.end()) {
        platform::SetLastError(platform::ERROR_INVALID_HANDLE);
        return platform::FALSE;
    }
    if (found->second.shared != nullptr) ::dlclose(found->second.shared);
    // The entry goes with its last reference, but a built-in's table stays in builtIns_, so the
    // module can be loaded again under a new id.
    if (--found->second.references == 0) modules_.erase(found);
    return platform::TRUE;
}

}  // namespace upman::host
