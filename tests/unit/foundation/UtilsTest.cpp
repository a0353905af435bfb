/*
 * Tests the file and string helpers of Utils: splitting paths into name, folder and extension,
 * joining paths, and glob matching with * and ?. It also covers listing files and folders, and
 * writeFileAtomically with its cleanup helper removeStaleTemporaries. The write tests run inside a
 * TempDir and count its entries afterwards, to show that no temporary file is left beside the
 * target. Tests that need root or a private mount namespace skip themselves where these are not
 * available.
 */
#include "Utils.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(UtilsPath, Pieces) {
    struct Case {
        const char* path;
        const char* file;
        const char* dir;
        const char* ext;
    };
    // The table shows the edge rules. A bare name is returned as its own folder, and both slash
    // and backslash separate parts. Only the last dot gives the extension, and a dot in a folder
    // name does not count. A trailing slash gives an empty file name and a folder without the
    // slash.
    for (const Case& c :
         {Case{"/data/fw/image.s19", "image.s19", "/data/fw", ".s19"},
          Case{"setup.dat", "setup.dat", "setup.dat", ".dat"},
          Case{"C:\\fonts\\a.ttf", "a.ttf", "C:\\fonts", ".ttf"}, Case{"/data/README", "README", "/data", ""},
          Case{"archive.tar.gz", "archive.tar.gz", "archive.tar.gz", ".gz"},
          Case{"/etc.d/config", "config", "/etc.d", ""}, Case{"dir/", "", "dir", ""}}) {
        EXPECT_EQ(Utils::getFilenameFromFilepath(c.path), c.file) << c.path;
        EXPECT_EQ(Utils::getPathFromFilepath(c.path), c.dir) << c.path;
        EXPECT_EQ(Utils::getFileExtension(c.path), c.ext) << c.path;
    }
}

TEST(UtilsPath, CombinePath) {
    struct Case {
        const char* dir;
        const char* name;
        const char* expected;
    };
    // Exactly one separator ends up between the parts. A trailing slash on dir and a leading one
    // on name merge, and an empty name returns dir unchanged. An empty dir drops the leading slash
    // of name, and "/" stays the root.
    for (const Case& c : {Case{"/data/", "/setup.dat", "/data/setup.dat"}, Case{"dir", "f", "dir/f"},
                          Case{"dir/", "f", "dir/f"}, Case{"dir", "/f", "dir/f"}, Case{"dir", "", "dir"},
                          Case{"", "/f", "f"}, Case{"", "f", "f"}, Case{"/", "f", "/f"}}) {
        EXPECT_EQ(Utils::combinePath(c.dir, c.name), c.expected) << c.dir << " + " << c.name;
    }
}

TEST(UtilsMatch, Wildcards) {
    struct Case {
        const char* text;
        const char* pattern;
        bool expected;
    };
    // The whole text must match: "fw.s19.bak" fails "*.s19" and "abc" fails "ab". A star may match
    // nothing, as with "abc" against "a*b*c". It must also back off and retry, as with "aaab"
    // against "*a*b" or "mississippi" against "m*iss*ppi". A question mark takes exactly one
    // character.
    for (const Case& c :
         {Case{"fw.s19", "*.s19", true}, Case{"fw.s19", "*.bin", false}, Case{"abXc", "a*b*c", true},
          Case{"abc", "a*b*c", true}, Case{"acb", "a*b*c", false}, Case{"abc", "a?c", true},
          Case{"ac", "a?c", false}, Case{"anything", "*", true}, Case{"", "*", true}, Case{"", "", true},
          Case{"a", "", false}, Case{"fw.s19.bak", "*.s19", false}, Case{"aaab", "*a*b", true},
          Case{"mississippi", "m*iss*ppi", true}, Case{"prefix-rest", "prefix*", true},
          Case{"abc", "abc", true}, Case{"abc", "ab", false}}) {
        EXPECT_EQ(Utils::match(c.text, c.pattern), c.expected) << c.text << " ~ " << c.pattern;
    }
}

TEST(UtilsListing, FilesAndDirectoriesSeparatedHiddenSkipped) {
    TempDir dir;
    dir.write("a.s19", "1");
    dir.write("b.bin", "2");
    dir.write(".hidden.s19", "3");
    // The tree mixes regular files, hidden entries and folders, including a folder whose name
    // matches the file pattern. It also holds a symlink to a folder and a dangling symlink, so
    // each listing has to sort entries by what they point to.
    mkdir(dir.file("sub").c_str(), 0755);
    mkdir(dir.file("sub.s19").c_str(), 0755);
    mkdir(dir.file(".git").c_str(), 0755);
    symlink("sub", dir.file("link").c_str());
    symlink("missing", dir.file("dangling").c_str());

    auto sorted = [](std::list<std::string> l) {
        l.sort();
        return l;
    };
    // Only a.s19 and b.bin count as files. Hidden names are skipped and the dangling link appears
    // in neither list. Results are full paths, compared after sorting because their order is not
    // fixed.
    EXPECT_EQ(sorted(Utils::listFiles(dir.path())),
              (std::list<std::string>{dir.file("a.s19"), dir.file("b.bin")}));
    EXPECT_EQ(Utils::listFiles(dir.path(), "*.s19"), std::list<std::string>{dir.file("a.s19")});
    // The link to sub is listed as a folder, so symlinks are judged by their target.
    EXPECT_EQ(sorted(Utils::listDirectories(dir.path())),
              (std::list<std::string>{dir.file("link"), dir.file("sub"), dir.file("sub.s19")}));
    EXPECT_EQ(Utils::listDirectories(dir.path(), "*.s19"), std::list<std::string>{dir.file("sub.s19")});
    // A trailing slash on the folder still yields the same path as dir.file, with no doubled
    // separator.
    EXPECT_EQ(Utils::listFiles(dir.path() + "/", "a*"), std::list<std::string>{dir.file("a.s19")});
}

TEST(UtilsListing, UnreadableDirectoryGivesEmptyList) {
    // A folder that cannot be opened gives an empty list rather than an error.
    EXPECT_TRUE(Utils::listFiles("/nonexistent/corvane").empty());
    EXPECT_TRUE(Utils::listDirectories("/nonexistent/corvane").empty());
}

TEST(UtilsFiles, FileExistsForAnyKindOfEntry) {
    TempDir dir;
    // fileExists is true for a folder as well as for a regular file.
    EXPECT_TRUE(Utils::fileExists(dir.path()));
    EXPECT_TRUE(Utils::fileExists(dir.write("f", "")));
    EXPECT_FALSE(Utils::fileExists(dir.file("nothing")));
}

TEST(UtilsFiles, ProcessId) {
    EXPECT_EQ(Utils::getProcessId(), std::to_string(getpid()));
}

TEST(UtilsWriteFileAtomically, CreatesAndReplaces) {
    TempDir dir;
    ASSERT_TRUE(Utils::writeFileAtomically(dir.file("doc.json"), "first"));
    EXPECT_EQ(dir.read("doc.json"), "first");
    // The payload holds a NUL byte and is built with an explicit length of 7, so the write must
    // use the string's size, not its C-string end. The empty write after it must truncate the file
    // to nothing.
    ASSERT_TRUE(Utils::writeFileAtomically(dir.file("doc.json"), std::string("sec\0ond", 7)));
    EXPECT_EQ(dir.read("doc.json"), std::string("sec\0ond", 7));
    ASSERT_TRUE(Utils::writeFileAtomically(dir.file("doc.json"), ""));
    EXPECT_EQ(dir.read("doc.json"), "");
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(UtilsWriteFileAtomically, KeepsPermissionsOfReplacedFile) {
    TempDir dir;
    const std::string path = dir.write("doc", "old");
    // 0640 is set on purpose so the later check shows the replacement kept the old file's
    // permission bits.
    chmod(path.c_str(), 0640);
    ASSERT_TRUE(Utils::writeFileAtomically(path, "new"));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(UtilsWriteFileAtomically, FailureLeavesOldContentAndNoTemporary) {
    TempDir dir;
    // A directory in the way makes the final rename fail after the data was written.
    mkdir(dir.file("target").c_str(), 0755);
    dir.write("target/inside", "keep");
    // errno is cleared first, so the later check proves the failing call set it. Afterwards the
    // folder's content is untouched and the TempDir again holds only "target".
    errno = 0;
    EXPECT_FALSE(Utils::writeFileAtomically(dir.file("target"), "replacement"));
    EXPECT_NE(errno, 0);
    EXPECT_EQ(dir.read("target/inside"), "keep");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(UtilsWriteFileAtomically, WritesThroughSymbolicLink) {
    TempDir dir;
    mkdir(dir.file("real").c_str(), 0755);
    dir.write("real/config.json", "old");
    // The link is relative and must still be a link after the write. The new content has to reach
    // the file it points to.
    ASSERT_EQ(symlink("real/config.json", dir.file("config.json").c_str()), 0);
    ASSERT_TRUE(Utils::writeFileAtomically(dir.file("config.json"), "new"));
    struct stat info {};
    ASSERT_EQ(lstat(dir.file("config.json").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(dir.read("real/config.json"), "new");
}

// A single file bind-mounted over another (as a container gets its configuration file) cannot be
// replaced by rename (EBUSY): it is rewritten in place, longer or shorter, and nothing is left beside it.
// Runs in a child with a private mount namespace; skipped where that is not allowed.
TEST(UtilsWriteFileAtomically, ABindMountedFileIsRewrittenInPlace) {
    TempDir dir;
    const std::string source = dir.write("host.json", "the old content, longer than the new");
    const std::string target = dir.write("corvane.json", "");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child gets its own mount namespace with all mounts made private, so the bind mount
        // is invisible to the parent and goes away when the child exits. Exit code 77 tells the
        // parent that the setup was refused.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        // Writing "new" and then "newer" rewrites the bound file twice, each time with content
        // shorter than the old text, and the second write is longer than the first.
        if (!Utils::writeFileAtomically(target, "new") || !Utils::writeFileAtomically(target, "newer"))
            _exit(1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent reads the result from host.json, the bind source, since writes through the mount
    // reach that file. The TempDir must still hold just its two files.
    EXPECT_EQ(dir.read("host.json"), "newer");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2); // no temporary left
}

TEST(UtilsWriteFileAtomically, KeepsTheOwnerOfTheReplacedFile) {
    // Giving a file to another owner needs root. The uid and gid set below must survive the
    // replacement.
    if (geteuid() != 0)
        GTEST_SKIP() << "only root may give a file to another owner";
    TempDir dir;
    const std::string path = dir.write("metrics.json", "old");
    ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
    ASSERT_TRUE(Utils::writeFileAtomically(path, "new"));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 4322u);
}

// What a kill -9 during a write leaves is removed at the next start; what is not ours, or belongs to a
// process still running, stays.
TEST(UtilsWriteFileAtomically, StaleTemporariesOfEndedProcessesAreRemoved) {
    TempDir dir;
    const std::string path = dir.write("corvane.json", "{}");
    // A pid that runs no process: a child that has ended and been reaped.
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone);
    const std::string alive = std::to_string(getpid());
    // Only names of the form "corvane.json.tmp.<dead pid>.<number>" qualify, so two of them go. A
    // live pid, a non-numeric suffix, an extra trailing part and another file's prefix are all
    // kept.
    for (const std::string& name :
         std::vector<std::string>{"corvane.json.tmp." + dead + ".0", "corvane.json.tmp." + dead + ".17",
                                  "corvane.json.tmp." + alive + ".3", "corvane.json.tmp.notours",
                                  "corvane.json.tmp." + dead + ".1.x", "other.json.tmp." + dead + ".0"})
        dir.write(name, "partial");
    // The return value is the count of files removed.
    EXPECT_EQ(Utils::removeStaleTemporaries(path), 2u);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> kept{"corvane.json", "corvane.json.tmp." + dead + ".1.x",
                                  "corvane.json.tmp." + alive + ".3", "corvane.json.tmp.notours",
                                  "other.json.tmp." + dead + ".0"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
}

TEST(UtilsWriteFileAtomically, MissingFolderFails) {
    errno = 0;
    // A missing parent folder makes the call fail with errno set to ENOENT.
    EXPECT_FALSE(Utils::writeFileAtomically("/nonexistent/corvane/file", "x"));
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
