// Trees of files on the host written and read back in one line per entry, so that a test can
// state a starting tree and the tree it expects as two short lists.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace upman::test {

/// Writes entries below root. "a/b.txt=text" is a file holding text, "a/Empty/" a folder; a
/// trailing " [ro]" makes the entry read-only. Folders on the way are created.
void MakeHostTree(const std::filesystem::path& root, const std::vector<std::string>& entries);

/// Every entry below root in the notation of MakeHostTree, sorted. The host-only ".device"
/// folder is left out, and so are the bare folders every test device starts with ("Nand",
/// "Nand Flash", "windows"), though not what they hold.
std::vector<std::string> HostTree(const std::filesystem::path& root);

/// entries sorted, to compare with HostTree.
std::vector<std::string> Sorted(std::vector<std::string> entries);

}  // namespace upman::test
