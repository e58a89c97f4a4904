// One table of file system behaviour the service relies on, run against every implementation of
// platform::FileSystem: the simulated device on Linux and the Win32 one under Wine. Each case
// lays out a small tree, makes one call and checks its result, its system error code and the
// tree afterwards. Where Wine is known to differ from Windows, the case says what Wine does, so
// that a change on either side shows up (docs/windows.md gives the reasons).
#include "platform/file_system_conformance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "support/fake_signatures.h"

namespace upman::test {
namespace {

using platform::BOOL;
using platform::DWORD;
using platform::FileSystem;
using platform::HANDLE;

/// A tree, one entry a line: "sub/" is a folder, "a.txt=alpha" a file and its bytes, and
/// " (ro)" after either marks it read-only. Paths below the case's folder, "/" separated.
using Tree = std::vector<std::string>;

/// What one call gave: its error (ERROR_SUCCESS when it succeeded) and what it reported.
struct Outcome {
    // The error is copied out as soon as the call returns, because a later call on the same file
    // system may set a new one.
    DWORD error = platform::ERROR_SUCCESS;
    // Stays empty for calls that report nothing beyond their error. The test compares it exactly,
    // so a row that leaves out its own text demands an empty one here.
    std::string seen{};
};

/// A call below the case's folder; its paths are written with "/" like the trees.
using Operation = std::function<Outcome(FileSystem&, const std::u16string& base)>;

/// What a backend known to differ does instead.
struct Difference {
    // The row's own expectations hold on every backend that is not in this list.
    std::vector<FileSystemBackend> backends;
    DWORD error;
    std::string seen{};
    // Replaces the row's tree even when left out: nothing here means the tree stays as given, not
    // that the row's own tree applies. MoveChangesOnlyTheCase uses this: the row expects "NAME=1",
    // while its difference has no tree and so expects "name=1" to be unchanged.
    std::optional<Tree> then{};
};

// One row of the table. The rows use designated initializers, which C++ accepts only in
// declaration order, so a new member has to be placed where the rows can name it in sequence.
struct ConformanceCase {
    const char* name;
    // Entries are made in the order given, so a folder has to stand before anything inside it:
    // "d/" and then "d/f=1".
    Tree given{};
    // Has no default. A row that left it out would hold an empty std::function, which throws when
    // the test calls it.
    Operation call;
    DWORD error = platform::ERROR_SUCCESS;
    std::string seen{};
    /// The tree afterwards; nothing means the call left the tree as it was.
    std::optional<Tree> then{};
    // Holds at most one difference for a row, so backends that share it are listed together in its
    // backends.
    std::optional<Difference> differs{};
};

// Joins a table path to the case's folder and turns its separators around: base "\x" and "d/a.txt"
// give "\x\d\a.txt". An empty relative path gives base itself without a trailing separator, which
// lets ListTree append its own "\*" at the top level as well as below it.
std::u16string DevicePath(const std::u16string& base, std::string_view relative) {
    std::u16string path = base;
    if (!relative.empty()) path += u'\\';
    for (const char16_t unit : platform::FromUtf8(relative)) path += unit == u'/' ? u'\\' : unit;
    return path;
}

// Turns a call's success flag into an Outcome and reads the error only on failure, since a
// successful call may leave an old one standing. The file system call is written as the argument,
// so nothing else runs between it and GetLastError; the temporary path strings are destroyed only
// after the whole expression.
Outcome LastResult(bool ok) {
    return ok ? Outcome{} : Outcome{platform::GetLastError(), {}};
}

// The calls of the table.

Operation Find(std::string pattern) {
    // The pattern is captured by value because the operation is stored in the table and runs long
    // after Find has returned. The other makers capture their arguments by value for the same
    // reason.
    return [pattern](FileSystem& files, const std::u16string& base) {
        platform::WIN32_FIND_DATAW data;
        const HANDLE search = files.FindFirstFileW(DevicePath(base, pattern), &data);
        if (search == platform::INVALID_HANDLE_VALUE) return LastResult(false);
        std::vector<std::string> names;
        // FindFirstFileW has already filled data with the first entry, so it is recorded before
        // the next one is asked for.
        do {
            std::string name = platform::ToUtf8(platform::TerminatedView(data.cFileName));
            // The added slash lets a row tell a folder from a file of the same name, as "sub/" in
            // the listings does.
            if (data.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) name += '/';
            names.push_back(name);
        } while (files.FindNextFileW(search, &data));
        // Has to be read before FindClose, which may set an error of its own.
        const DWORD end = platform::GetLastError();
        files.FindClose(search);
        // The order of a listing is the file system's own; the device relies on none.
        std::sort(names.begin(), names.end());
        // FindNextFileW returns false both at the end of the listing and on a real failure. Only
        // ERROR_NO_MORE_FILES is the normal end; any other code is passed on and fails the row.
        Outcome outcome{end == platform::ERROR_NO_MORE_FILES ? platform::ERROR_SUCCESS : end, {}};
        // The names are in byte order, so capitals come first. That is why rows write "B.TXT"
        // before "a.txt", and "aXc" before "abbc".
        for (const auto& name : names) outcome.seen += (outcome.seen.empty() ? "" : " ") + name;
        return outcome;
    };
}

// With failIfExists set, an existing target has to be refused and kept; without it, the target's
// content is replaced. The rows cover both.
Operation Copy(std::string from, std::string to, BOOL failIfExists) {
    return [=](FileSystem& files, const std::u16string& base) {
        return LastResult(
            files.CopyFileW(DevicePath(base, from), DevicePath(base, to), failIfExists));
    };
}

/// A stand-in for SHA-256 that keeps count of the bytes it is handed: the table checks the file
/// system's part (every byte written is hashed, the copy goes into place only on a match), not
/// the hash, which has tables of its own.
class CountingHash final : public platform::Sha256 {
  public:
    // Keeps a reference to the caller's counter, so the counter has to outlive this object.
    // CopyChecked declares it first for that reason.
    explicit CountingHash(std::size_t& count) : count_(count) {}
    // Counts and then forwards the same bytes, so the digest still depends on the content and a
    // changed source is still noticed.
    void Update(std::span<const std::uint8_t> bytes) override {
        count_ += bytes.size();
        hash_->Update(bytes);
    }
    platform::Sha256Digest Finish() override { return hash_->Finish(); }

  private:
    std::size_t& count_;
    // Has to produce the same digest as FakeSignatures::Digest, which DigestOf uses for the
    // expected value; otherwise even an unchanged file would count as a mismatch.
    std::unique_ptr<platform::Sha256> hash_ = test::FakeSignatures().NewSha256();
};

// Computes the expected digest from the plain text in the row, so rows state content instead of
// digest bytes.
platform::Sha256Digest DigestOf(std::string_view bytes) {
    return test::FakeSignatures::Digest(bytes);
}

/// CopyFileCheckedW expecting the digest of expected; reports how many bytes were hashed when
/// the copy went in or was refused for its digest.
Operation CopyChecked(std::string from, std::string to, std::string expected) {
    return [=](FileSystem& files, const std::u16string& base) {
        // The counter and the hash are made anew on each run of the operation, so a count never
        // carries over from an earlier one.
        std::size_t hashed = 0;
        CountingHash hash(hashed);
        Outcome outcome = LastResult(files.CopyFileCheckedW(
            DevicePath(base, from), DevicePath(base, to), hash, DigestOf(expected)));
        // In these two results the rows expect the whole source to have been hashed, so the count
        // is fixed: "changed" against the digest of "new" gives "hashed 7". After any other error
        // the count would depend on how far an implementation got before it failed, so it is left
        // out.
        if (outcome.error == platform::ERROR_SUCCESS ||
            outcome.error == platform::CRYPT_E_HASH_VALUE) {
            outcome.seen = "hashed " + std::to_string(hashed);
        }
        return outcome;
    };
}

/// A file larger than one piece of any copy loop, different in every piece.
const std::string LARGE = [] {
    std::string bytes(300000, '\0');
    // The letters repeat every 23 bytes, which does not divide the usual power-of-two buffer
    // sizes. A piece starting at byte 4096 begins with 'c', because 4096 % 23 is 2, while the
    // first begins with 'a'. A copy loop that repeats or swaps pieces therefore changes the
    // content. The text also has no "=" or "/", so it can stand in a tree entry.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
}();

// MoveFileW takes no overwrite flag, so an existing target is an error in the rows. The exception
// is a move that changes only the case of the name.
Operation Move(std::string from, std::string to) {
    return [=](FileSystem& files, const std::u16string& base) {
        return LastResult(files.MoveFileW(DevicePath(base, from), DevicePath(base, to)));
    };
}

// For files only: the table expects ERROR_ACCESS_DENIED when the path names a folder, which
// RemoveFolder handles instead.
Operation Delete(std::string path) {
    return [=](FileSystem& files, const std::u16string& base) {
        return LastResult(files.DeleteFileW(DevicePath(base, path)));
    };
}

// Makes one level only; a missing parent is expected to give ERROR_PATH_NOT_FOUND and is not
// created on the way.
Operation MakeFolder(std::string path) {
    return [=](FileSystem& files, const std::u16string& base) {
        return LastResult(files.CreateDirectoryW(DevicePath(base, path)));
    };
}

// Expects the folder to be empty. A folder with entries is refused with ERROR_DIR_NOT_EMPTY and
// keeps them.
Operation RemoveFolder(std::string path) {
    return [=](FileSystem& files, const std::u16string& base) {
        return LastResult(files.RemoveDirectoryW(DevicePath(base, path)));
    };
}

Operation Attributes(std::string path) {
    return [=](FileSystem& files, const std::u16string& base) {
        const DWORD attributes = files.GetFileAttributesW(DevicePath(base, path));
        // Has to come before the bit tests below: the invalid value has all its bits set and would
        // otherwise read as a read-only folder.
        if (attributes == platform::INVALID_FILE_ATTRIBUTES) return LastResult(false);
        Outcome outcome;
        outcome.seen = (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) ? "folder" : "file";
        if (attributes & platform::FILE_ATTRIBUTE_READONLY) outcome.seen += " (ro)";
        return outcome;
    };
}

/// Opens with access and disposition, writes text when given, and closes.
Operation Open(std::string path, DWORD access, DWORD disposition, std::string text = {}) {
    // A failure to open and a failure to write end up in the same error field, so a row does not
    // show which of the two calls refused.
    return [=](FileSystem& files, const std::u16string& base) {
        const HANDLE file =
            files.CreateFileW(DevicePath(base, path), access, platform::FILE_SHARE_READ,
                              disposition, platform::FILE_ATTRIBUTE_NORMAL);
        if (file == platform::INVALID_HANDLE_VALUE) return LastResult(false);
        Outcome outcome;
        DWORD written = 0;
        // Nothing is written for an empty text, so a file opened only for reading can use the same
        // operation. Writing starts at the front of the file and does not shorten it: "x" written
        // over "old" with OPEN_EXISTING leaves "xld", whereas CREATE_ALWAYS empties the file first
        // and leaves "x".
        if (!text.empty() &&
            !files.WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written)) {
            // Taken before CloseHandle, which could replace the error of the failed write.
            outcome.error = platform::GetLastError();
        }
        files.CloseHandle(file);
        return outcome;
    };
}

/// Opens for reading and reports the size, the position at the end, a read there, and the
/// first bytes read after moving back to offset.
Operation Measure(std::string path, platform::LONG offset) {
    return [=](FileSystem& files, const std::u16string& base) {
        const HANDLE file = files.CreateFileW(DevicePath(base, path), platform::GENERIC_READ,
                                              platform::FILE_SHARE_READ, platform::OPEN_EXISTING,
                                              platform::FILE_ATTRIBUTE_NORMAL);
        if (file == platform::INVALID_HANDLE_VALUE) return LastResult(false);
        // Starts at 1 so that "high=0" in the result proves GetFileSize has set it.
        DWORD high = 1;
        const DWORD size = files.GetFileSize(file, &high);
        // SetFilePointer returns the new position, so moving by 0 from the end has to give the
        // file's size again.
        const DWORD end = files.SetFilePointer(file, 0, nullptr, platform::FILE_END);
        char buffer[4] = {};
        // Starts at a value the read cannot give, so "read at end=0" shows that ReadFile set the
        // count itself. Reading at the end of a file is a success with no bytes, not an error.
        DWORD read = 99;
        const BOOL atEnd = files.ReadFile(file, buffer, sizeof buffer, &read);
        const DWORD moved = files.SetFilePointer(file, offset, nullptr, platform::FILE_BEGIN);
        DWORD again = 0;
        // Reads at most four bytes, and fewer near the end: "abcdefgh" from offset 5 gives the
        // three bytes "fgh". The count limits the string built below, since the buffer has no
        // terminator.
        files.ReadFile(file, buffer, sizeof buffer, &again);
        files.CloseHandle(file);
        return Outcome{platform::ERROR_SUCCESS,
                       "size=" + std::to_string(size) + " high=" + std::to_string(high) +
                           " end=" + std::to_string(end) +
                           " read at end=" + (atEnd ? std::to_string(read) : "failed") + " at " +
                           std::to_string(moved) + "=" + std::string(buffer, again)};
    };
}

// Laying out and reading back a tree, through the file system under test.

void MakeTree(FileSystem& files, const std::u16string& base, const Tree& tree) {
    // Each entry is copied because its read-only mark is cut off below, while the table's row has
    // to stay intact for the comparison at the end.
    for (std::string entry : tree) {
        // The mark comes off first, five characters with its space, so that "d/ (ro)" is then seen
        // to end in "/" and is made as a folder.
        const bool readOnly = entry.ends_with(" (ro)");
        if (readOnly) entry.resize(entry.size() - 5);
        std::u16string path;
        if (entry.ends_with('/')) {
            path = DevicePath(base, entry.substr(0, entry.size() - 1));
            // A failed ASSERT leaves only this function, not the test that called it. The test
            // therefore checks HasFatalFailure before it goes on.
            ASSERT_TRUE(files.CreateDirectoryW(path)) << entry;
        } else {
            // Only the first "=" separates name from content, so content may hold further ones,
            // and "f=" makes an empty file. An entry for a file needs its "=": without one the
            // whole entry would serve as both name and content.
            const auto equals = entry.find('=');
            const std::string content = entry.substr(equals + 1);
            path = DevicePath(base, entry.substr(0, equals));
            // CREATE_NEW makes a duplicate entry in a row fail here instead of silently replacing
            // the earlier file.
            const HANDLE file =
                files.CreateFileW(path, platform::GENERIC_WRITE, 0, platform::CREATE_NEW,
                                  platform::FILE_ATTRIBUTE_NORMAL);
            ASSERT_NE(file, platform::INVALID_HANDLE_VALUE) << entry;
            DWORD written = 0;
            EXPECT_TRUE(files.WriteFile(file, content.data(), static_cast<DWORD>(content.size()),
                                        &written));
            EXPECT_TRUE(files.CloseHandle(file));
        }
        // Done last, after the file is written and closed, because a read-only file is expected to
        // refuse being opened for writing. The mark is added to the attributes already there so
        // that the others are kept.
        if (readOnly) {
            const DWORD attributes = files.GetFileAttributesW(path);
            ASSERT_TRUE(
                files.SetFileAttributesW(path, attributes | platform::FILE_ATTRIBUTE_READONLY))
                << entry;
        }
    }
}

std::string ReadAll(FileSystem& files, const std::u16string& path) {
    const HANDLE file = files.CreateFileW(path, platform::GENERIC_READ, platform::FILE_SHARE_READ,
                                          platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
    // Returns a text instead of failing, so the unreadable file shows up by name in the tree
    // comparison.
    if (file == platform::INVALID_HANDLE_VALUE) return "<unreadable>";
    std::string content;
    char buffer[256];
    DWORD read = 0;
    // A successful read of zero bytes marks the end of the file. A failed read also stops the
    // loop, and the content gathered so far then goes into the comparison.
    while (files.ReadFile(file, buffer, sizeof buffer, &read) && read > 0) {
        content.append(buffer, read);
    }
    files.CloseHandle(file);
    return content;
}

// Appends everything below relative to tree, in the notation MakeTree reads, so that the result
// can be compared with a row. Each folder is followed by its contents; names are built from the
// case's folder down, so "d" and "sub" give "d/sub/". The first call passes an empty relative.
void ListTree(FileSystem& files, const std::u16string& base, const std::string& relative,
              Tree& tree) {
    platform::WIN32_FIND_DATAW data;
    const std::u16string folder = DevicePath(base, relative);
    const HANDLE search = files.FindFirstFileW(folder + u"\\*", &data);
    // An empty folder also ends here, since its search finds no first entry. The caller has
    // already recorded the folder itself, so nothing is lost.
    if (search == platform::INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = relative + (relative.empty() ? "" : "/") +
                                 platform::ToUtf8(platform::TerminatedView(data.cFileName));
        const std::string readOnly =
            (data.dwFileAttributes & platform::FILE_ATTRIBUTE_READONLY) ? " (ro)" : "";
        if (data.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
            tree.push_back(name + "/" + readOnly);
            // The outer search stays open meanwhile; each level has its own data and handle. The
            // recursion relies on searches never reporting "." or "..", as the table requires,
            // because following "." would never end.
            ListTree(files, base, name, tree);
        } else {
            tree.push_back(name + "=" + ReadAll(files, DevicePath(base, name)) + readOnly);
        }
    } while (files.FindNextFileW(search, &data));
    files.FindClose(search);
}

// Works on a copy, so neither the row nor the listing is reordered. Both sides are sorted because
// rows are written parents first and listings come in the file system's own order. Duplicates are
// kept and would still show as a difference.
Tree Sorted(Tree tree) {
    std::sort(tree.begin(), tree.end());
    return tree;
}

using platform::CREATE_ALWAYS;
using platform::CREATE_NEW;
using platform::ERROR_ACCESS_DENIED;
using platform::ERROR_ALREADY_EXISTS;
using platform::ERROR_DIR_NOT_EMPTY;
using platform::ERROR_DIRECTORY;
using platform::ERROR_FILE_EXISTS;
using platform::ERROR_FILE_NOT_FOUND;
using platform::ERROR_NO_MORE_FILES;
using platform::ERROR_PATH_NOT_FOUND;
using platform::GENERIC_READ;
using platform::GENERIC_WRITE;
using platform::OPEN_ALWAYS;
using platform::OPEN_EXISTING;

// The names are near misses for the patterns: "a?c" has to take "abc" and "aXc" but neither "ac"
// nor "abbc", and "*.txt" has to take "B.TXT" but not "notes.txt.bak". The folder "sub" has no
// dot, so it also tests that "*.*" lists names without an extension.
const Tree LISTING = {"d/",       "d/a.txt=1", "d/abc=2",           "d/aXc=3", "d/ac=4",
                      "d/abbc=5", "d/B.TXT=6", "d/notes.txt.bak=7", "d/sub/"};

// Has to stay below LISTING and LARGE: the rows copy both during initialization, and objects at
// namespace scope in one source file are initialized in the order they are defined.
const std::vector<ConformanceCase> CASES = {
    // Searches: patterns, order-free listings, "." and ".." never reported.
    {.name = "StarListsEveryEntryButDots",
     .given = LISTING,
     .call = Find("d/*"),
     .seen = "B.TXT a.txt aXc abbc abc ac notes.txt.bak sub/"},
    {.name = "StarDotStarListsEveryEntry",
     .given = LISTING,
     .call = Find("d/*.*"),
     .seen = "B.TXT a.txt aXc abbc abc ac notes.txt.bak sub/"},
    {.name = "ExtensionPatternIgnoresCase",
     .given = LISTING,
     .call = Find("d/*.txt"),
     .seen = "B.TXT a.txt"},
    {.name = "QuestionMarkIsExactlyOneCharacter",
     .given = LISTING,
     .call = Find("d/a?c"),
     .seen = "aXc abc"},
    {.name = "PlainPathFindsTheEntryUnderItsOwnCase",
     .given = LISTING,
     .call = Find("D/A.TXT"),
     .seen = "a.txt"},
    {.name = "EmptyFolderListsNothing",
     .given = {"e/"},
     .call = Find("e/*"),
     .error = ERROR_NO_MORE_FILES},
    {.name = "WildcardMatchingNothingIsNoMoreFiles",
     .given = LISTING,
     .call = Find("d/*.exe"),
     .error = ERROR_NO_MORE_FILES},
    {.name = "PlainPathNamingNothingIsFileNotFound",
     .given = LISTING,
     .call = Find("d/a.exe"),
     .error = ERROR_FILE_NOT_FOUND},
    {.name = "SearchInMissingFolderIsPathNotFound",
     .given = {},
     .call = Find("gone/*"),
     .error = ERROR_PATH_NOT_FOUND},

    // Read-only files: refused by delete, overwrite and write.
    {.name = "DeleteReadOnlyFileIsDenied",
     .given = {"f=old (ro)"},
     .call = Delete("f"),
     .error = ERROR_ACCESS_DENIED},
    {.name = "CopyOverReadOnlyFileIsDenied",
     .given = {"new=fresh", "f=old (ro)"},
     .call = Copy("new", "f", platform::FALSE),
     .error = ERROR_ACCESS_DENIED,
     .differs = Difference{.backends = {FileSystemBackend::WINE_AS_ROOT},
                           .error = platform::ERROR_SUCCESS,
                           .then = Tree{"new=fresh", "f=fresh (ro)"}}},
    {.name = "OpenReadOnlyFileForWritingIsDenied",
     .given = {"f=old (ro)"},
     .call = Open("f", GENERIC_WRITE, OPEN_EXISTING, "x"),
     .error = ERROR_ACCESS_DENIED,
     .differs = Difference{.backends = {FileSystemBackend::WINE_AS_ROOT},
                           .error = platform::ERROR_SUCCESS,
                           .then = Tree{"f=xld (ro)"}}},
    {.name = "CreateAlwaysOverReadOnlyFileIsDenied",
     .given = {"f=old (ro)"},
     .call = Open("f", GENERIC_WRITE, CREATE_ALWAYS, "x"),
     .error = ERROR_ACCESS_DENIED,
     .differs = Difference{.backends = {FileSystemBackend::WINE_AS_ROOT},
                           .error = platform::ERROR_SUCCESS,
                           .then = Tree{"f=x (ro)"}}},
    {.name = "ReadOnlyFileOpensForReading",
     .given = {"f=old (ro)"},
     .call = Open("f", GENERIC_READ, OPEN_EXISTING)},

    // Deleting and opening: which "not found".
    {.name = "DeleteMissingFileIsFileNotFound",
     .given = {"d/"},
     .call = Delete("d/gone"),
     .error = ERROR_FILE_NOT_FOUND},
    {.name = "DeleteInMissingFolderIsPathNotFound",
     .given = {},
     .call = Delete("gone/f"),
     .error = ERROR_PATH_NOT_FOUND},
    {.name = "DeleteFolderAsFileIsDenied",
     .given = {"d/"},
     .call = Delete("d"),
     .error = ERROR_ACCESS_DENIED},
    {.name = "DeleteIgnoresCase",
     .given = {"Mixed.Txt=1"},
     .call = Delete("mIXED.tXT"),
     .then = Tree{}},
    {.name = "OpenMissingFileIsFileNotFound",
     .given = {},
     .call = Open("gone", GENERIC_READ, OPEN_EXISTING),
     .error = ERROR_FILE_NOT_FOUND},
    {.name = "OpenInMissingFolderIsPathNotFound",
     .given = {},
     .call = Open("gone/f", GENERIC_READ, OPEN_EXISTING),
     .error = ERROR_PATH_NOT_FOUND},
    {.name = "CreateNewOverExistingFileIsFileExists",
     .given = {"f=old"},
     .call = Open("f", GENERIC_WRITE, CREATE_NEW, "x"),
     .error = ERROR_FILE_EXISTS},
    {.name = "OpenAlwaysKeepsTheNameOfAnotherCase",
     .given = {"File=old"},
     .call = Open("FILE", GENERIC_WRITE, OPEN_ALWAYS, "new"),
     .then = Tree{"File=new"}},
    {.name = "CreateAlwaysTruncates",
     .given = {"f=longer"},
     .call = Open("f", GENERIC_WRITE, CREATE_ALWAYS, "x"),
     .then = Tree{"f=x"}},

    // CopyFileW: fail-if-exists, overwriting, what it copies.
    {.name = "CopyFailIfExistsKeepsTarget",
     .given = {"a=new", "b=old"},
     .call = Copy("a", "b", platform::TRUE),
     .error = ERROR_FILE_EXISTS},
    {.name = "CopyFailIfExistsMatchesOtherCase",
     .given = {"a=new", "B=old"},
     .call = Copy("a", "b", platform::TRUE),
     .error = ERROR_FILE_EXISTS},
    {.name = "CopyReplacesTarget",
     .given = {"a=new", "b=old"},
     .call = Copy("a", "b", platform::FALSE),
     .then = Tree{"a=new", "b=new"}},
    {.name = "CopyCarriesReadOnly",
     .given = {"a=ro (ro)"},
     .call = Copy("a", "b", platform::TRUE),
     .then = Tree{"a=ro (ro)", "b=ro (ro)"}},
    {.name = "CopyMissingSourceIsFileNotFound",
     .given = {},
     .call = Copy("gone", "b", platform::FALSE),
     .error = ERROR_FILE_NOT_FOUND},
    {.name = "CopyIntoMissingFolderIsPathNotFound",
     .given = {"a=1"},
     .call = Copy("a", "gone/b", platform::FALSE),
     .error = ERROR_PATH_NOT_FOUND},
    {.name = "CopyOntoFolderIsDenied",
     .given = {"a=1", "d/"},
     .call = Copy("a", "d", platform::FALSE),
     .error = ERROR_ACCESS_DENIED},
    {.name = "CopyOfFolderIsDenied",
     .given = {"d/"},
     .call = Copy("d", "e", platform::FALSE),
     .error = ERROR_ACCESS_DENIED},

    // CopyFileCheckedW: in place only with the expected digest, nothing left otherwise.
    {.name = "CheckedCopyReplacesTargetOnMatch",
     .given = {"a=new", "b=old"},
     .call = CopyChecked("a", "b", "new"),
     .seen = "hashed 3",
     .then = Tree{"a=new", "b=new"}},
    {.name = "CheckedCopyMakesTargetOnMatch",
     .given = {"a=new"},
     .call = CopyChecked("a", "b", "new"),
     .seen = "hashed 3",
     .then = Tree{"a=new", "b=new"}},
    {.name = "CheckedCopyMismatchKeepsOldTarget",
     .given = {"a=changed", "b=old"},
     .call = CopyChecked("a", "b", "new"),
     .error = platform::CRYPT_E_HASH_VALUE,
     .seen = "hashed 7"},
    {.name = "CheckedCopyMismatchMakesNoTarget",
     .given = {"a=changed"},
     .call = CopyChecked("a", "b", "new"),
     .error = platform::CRYPT_E_HASH_VALUE,
     .seen = "hashed 7"},
    {.name = "CheckedCopyHashesEveryByteOfALargeFile",
     .given = {"a=" + LARGE},
     .call = CopyChecked("a", "b", LARGE),
     .seen = "hashed 300000",
     .then = Tree{"a=" + LARGE, "b=" + LARGE}},
    {.name = "CheckedCopyMismatchInALargeFileKeepsOldTarget",
     .given = {"a=" + LARGE, "b=old"},
     .call = CopyChecked("a", "b", LARGE.substr(0, 299999) + "!"),
     .error = platform::CRYPT_E_HASH_VALUE,
     .seen = "hashed 300000"},
    {.name = "CheckedCopyKeepsTheNameOfAnotherCase",
     .given = {"a=new", "B=old"},
     .call = CopyChecked("a", "b", "new"),
     .seen = "hashed 3",
     .then = Tree{"a=new", "B=new"}},
    {.name = "CheckedCopyCarriesReadOnly",
     .given = {"a=ro (ro)"},
     .call = CopyChecked("a", "b", "ro"),
     .seen = "hashed 2",
     .then = Tree{"a=ro (ro)", "b=ro (ro)"}},
    {.name = "CheckedCopyOverReadOnlyFileIsDenied",
     .given = {"a=new", "b=old (ro)"},
     .call = CopyChecked("a", "b", "new"),
     .error = ERROR_ACCESS_DENIED,
     .differs = Difference{.backends = {FileSystemBackend::WINE_AS_ROOT},
                           .error = platform::ERROR_SUCCESS,
                           .seen = "hashed 3",
                           .then = Tree{"a=new", "b=new (ro)"}}},
    {.name = "CheckedCopyMissingSourceIsFileNotFound",
     .given = {},
     .call = CopyChecked("gone", "b", ""),
     .error = ERROR_FILE_NOT_FOUND},
    {.name = "CheckedCopyIntoMissingFolderIsPathNotFound",
     .given = {"a=1"},
     .call = CopyChecked("a", "gone/b", "1"),
     .error = ERROR_PATH_NOT_FOUND},
    {.name = "CheckedCopyOntoFolderIsDenied",
     .given = {"a=1", "d/"},
     .call = CopyChecked("a", "d", "1"),
     .error = ERROR_ACCESS_DENIED},
    {.name = "CheckedCopyOfFolderIsDenied",
     .given = {"d/"},
     .call = CopyChecked("d", "e", ""),
     .error = ERROR_ACCESS_DENIED},

    // Folders.
    {.name = "RemoveNonEmptyFolderIsDirNotEmpty",
     .given = {"d/", "d/f=1"},
     .call = RemoveFolder("d"),
     .error = ERROR_DIR_NOT_EMPTY},
    {.name = "RemoveEmptyFolderIgnoresCase",
     .given = {"Dir/"},
     .call = RemoveFolder("dIR"),
     .then = Tree{}},
    {.name = "RemoveMissingFolderIsFileNotFound",
     .given = {},
     .call = RemoveFolder("gone"),
     .error = ERROR_FILE_NOT_FOUND},
    {.name = "RemoveFileAsFolderIsDirectoryError",
     .given = {"f=1"},
     .call = RemoveFolder("f"),
     .error = ERROR_DIRECTORY},
    {.name = "CreateExistingFolderIsAlreadyExists",
     .given = {"d/"},
     .call = MakeFolder("d"),
     .error = ERROR_ALREADY_EXISTS},
    {.name = "CreateFolderOverOtherCaseIsAlreadyExists",
     .given = {"Dir/"},
     .call = MakeFolder("DIR"),
     .error = ERROR_ALREADY_EXISTS},
    {.name = "CreateFolderOverFileIsAlreadyExists",
     .given = {"f=1"},
     .call = MakeFolder("f"),
     .error = ERROR_ALREADY_EXISTS},
    {.name = "CreateFolderInMissingFolderIsPathNotFound",
     .given = {},
     .call = MakeFolder("gone/d"),
     .error = ERROR_PATH_NOT_FOUND},

    // MoveFileW.
    {.name = "MoveOntoExistingFileIsAlreadyExists",
     .given = {"a=1", "b=2"},
     .call = Move("a", "b"),
     .error = ERROR_ALREADY_EXISTS},
    {.name = "MoveOntoExistingFolderIsAlreadyExists",
     .given = {"a/", "b/"},
     .call = Move("a", "b"),
     .error = ERROR_ALREADY_EXISTS},
    {.name = "MoveMissingSourceIsFileNotFound",
     .given = {},
     .call = Move("gone", "b"),
     .error = ERROR_FILE_NOT_FOUND},
    {.name = "MoveIntoMissingFolderIsPathNotFound",
     .given = {"a=1"},
     .call = Move("a", "gone/b"),
     .error = ERROR_PATH_NOT_FOUND},
    {.name = "MoveChangesOnlyTheCase",
     .given = {"name=1"},
     .call = Move("name", "NAME"),
     .then = Tree{"NAME=1"},
     .differs = Difference{.backends = {FileSystemBackend::WINE, FileSystemBackend::WINE_AS_ROOT},
                           .error = platform::ERROR_SUCCESS}},
    {.name = "MoveRenamesFolderWithItsContents",
     .given = {"a/", "a/f=1"},
     .call = Move("A", "b"),
     .then = Tree{"b/", "b/f=1"}},
    {.name = "MoveKeepsReadOnlyFile",
     .given = {"a=1 (ro)"},
     .call = Move("a", "b"),
     .then = Tree{"b=1 (ro)"}},

    // Sizes and positions.
    {.name = "SizeEndAndReadingPastTheEnd",
     .given = {"f=abcdefgh"},
     .call = Measure("f", 5),
     .seen = "size=8 high=0 end=8 read at end=0 at 5=fgh"},
    {.name = "EmptyFileHasSizeZero",
     .given = {"f="},
     .call = Measure("f", 0),
     .seen = "size=0 high=0 end=0 read at end=0 at 0="},

    // Attributes.
    {.name = "AttributesOfReadOnlyFile",
     .given = {"f=1 (ro)"},
     .call = Attributes("F"),
     .seen = "file (ro)"},
    {.name = "AttributesOfFolder", .given = {"d/"}, .call = Attributes("d"), .seen = "folder"},
    {.name = "AttributesOfMissingEntryIsFileNotFound",
     .given = {},
     .call = Attributes("gone"),
     .error = ERROR_FILE_NOT_FOUND},
    {.name = "AttributesInMissingFolderIsPathNotFound",
     .given = {},
     .call = Attributes("gone/f"),
     .error = ERROR_PATH_NOT_FOUND},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// ConformanceCase.
void PrintTo(const ConformanceCase& row, std::ostream* out) {
    *out << row.name;
}

class FileSystemConformance : public ::testing::TestWithParam<ConformanceCase> {};

// Runs one row in four steps: lay out the tree, choose the expectations for this backend, make the
// call, then compare error, report and remaining tree. The tree is made and read back through the
// same file system that is being tested.
TEST_P(FileSystemConformance, BehavesAsTheDevice) {
    const ConformanceCase& row = GetParam();
    // Has to live to the end of the test, because files is a reference obtained from it.
    const auto backend = MakeConformanceBackend();
    FileSystem& files = backend->Files();
    const std::u16string base = backend->Base();
    MakeTree(files, base, row.given);
    if (HasFatalFailure()) return;

    // Copies, because the row is shared and constant while a difference may replace all three
    // values together.
    DWORD error = row.error;
    std::string seen = row.seen;
    std::optional<Tree> then = row.then;
    if (row.differs && std::ranges::count(row.differs->backends, CurrentBackend()) > 0) {
        error = row.differs->error;
        seen = row.differs->seen;
        then = row.differs->then;
    }
    // No row expects this value. A call that fails without setting an error is then caught, where
    // an error left over from laying out the tree might have matched by chance.
    platform::SetLastError(0xDEADu);
    const Outcome outcome = row.call(files, base);
    // EXPECT and not ASSERT, so that a wrong error code still lets the report and the tree be
    // checked, which helps to show what the call really did.
    EXPECT_EQ(outcome.error, error);
    EXPECT_EQ(outcome.seen, seen);

    Tree after;
    ListTree(files, base, "", after);
    // A row without a tree falls back to the given one, which is how refused calls are shown to
    // have changed nothing. An empty Tree{} is different: it demands that no entry is left, as
    // after DeleteIgnoresCase.
    EXPECT_EQ(Sorted(after), Sorted(then.value_or(row.given)));
}

// Each row becomes a test of its own, named after the row, so row names have to be unique and made
// of letters, digits or underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, FileSystemConformance, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upman::test
