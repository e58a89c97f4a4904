// Host trees in one line per entry.
#include "support/host_tree.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>

namespace upman::test {

namespace fs = std::filesystem;

namespace {

// MakeHostTree turns entry lines into files and folders, and HostTree turns them back into sorted
// lines, with this suffix marking read-only entries both ways. Folders made on the way get lines
// of their own: "a/b.txt=text" reads back as "a/" and "a/b.txt=text".
constexpr std::string_view READ_ONLY = " [ro]";

bool IsReadOnly(const fs::path& path) {
    const auto perms = fs::symlink_status(path).permissions();
    // Read-only means that all three write bits are off: mode 0444 counts, 0644 does not.
    return (perms & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) ==
           fs::perms::none;
}

}  // namespace

void MakeHostTree(const fs::path& root, const std::vector<std::string>& entries) {
    for (std::string entry : entries) {
        const bool readOnly = entry.ends_with(READ_ONLY);
        // Cut first, or "a/Empty/ [ro]" would not end in a slash and would become a file.
        if (readOnly) entry.resize(entry.size() - READ_ONLY.size());
        fs::path path;
        if (entry.ends_with('/')) {
            path = root / entry.substr(0, entry.size() - 1);
            fs::create_directories(path);
        } else {
            // The first '=' splits, so "a=b=c" is file a holding "b=c". Without one the file is
            // empty and reads back as "a=".
            const auto equals = entry.find('=');
            path = root / entry.substr(0, equals);
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary)
                << (equals == std::string::npos ? "" : entry.substr(equals + 1));
        }
        // Done after the content is written. A read-only folder should be listed after what it
        // holds, since it can refuse new entries.
        if (readOnly) {
            fs::permissions(
                path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                fs::perm_options::remove);
        }
    }
}

std::vector<std::string> HostTree(const fs::path& root) {
    std::vector<std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = fs::relative(it->path(), root).generic_string();
        if (relative == ".device") {
            // Without this the iterator would still descend into the skipped folder.
            it.disable_recursion_pending();
            continue;
        }
        std::string line;
        if (it->is_directory()) {
            if (relative == "Nand" || relative == "Nand Flash" || relative == "windows") continue;
            line = relative + "/";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream contents;
            contents << in.rdbuf();
            line = relative + "=" + contents.str();
        }
        if (IsReadOnly(it->path())) line += READ_ONLY;
        entries.push_back(std::move(line));
    }
    // Directory iteration has no fixed order.
    return Sorted(std::move(entries));
}

std::vector<std::string> Sorted(std::vector<std::string> entries) {
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace upman::test
