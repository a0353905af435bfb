/*
 * Unit tests for the Helpers functions: hex text, zero padding, reading files into byte vectors,
 * creating directories, reading symlinks, converting UTF-8 to IBM code pages, and the reel
 * last-ticket file of key:value lines. Every file-system case works in its own TempDir and checks
 * the result on disk with stat, readlink or by reading the file back.
 */
#include "Helpers.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <libgen.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace H = zelmo::Corvane::Helpers;
using zelmo::Corvane::ErrorCode;

namespace {

TEST(HelpersHex, ByteToHexIsTwoUpperCaseDigits) {
    // byteToHex gives upper-case digits, while bytesToHex below gives lower case.
    EXPECT_EQ(H::byteToHex(0x00), "00");
    EXPECT_EQ(H::byteToHex(0x0a), "0A");
    EXPECT_EQ(H::byteToHex(0xff), "FF");
}

TEST(HelpersHex, BytesToHexIsLowerCaseWithTrailingBlankWhenSpaced) {
    // With spacing on, every byte is followed by one blank, including the last one.
    EXPECT_EQ(H::bytesToHex({0x4C, 0x0A}, true), "4c 0a ");
    EXPECT_EQ(H::bytesToHex({0x4C, 0x0A}, false), "4c0a");
    EXPECT_EQ(H::bytesToHex({}, true), "");
    EXPECT_EQ(H::bytesToHex({}, false), "");
}

TEST(HelpersLeftPad, PadsWithZeros) {
    EXPECT_EQ(H::leftPad("7d", 4), "007d");
    // leftPad never truncates: five characters with a width of 4 come back as all five.
    EXPECT_EQ(H::leftPad("12345", 4), "12345");
    EXPECT_EQ(H::leftPad("abcd", 4), "abcd");
    EXPECT_EQ(H::leftPad("", 2), "00");
}

TEST(HelpersFileToVec, AppendsWholeBinaryContent) {
    TempDir dir;
    // The explicit length of 5 keeps the embedded zero byte. The expected vector shows that
    // fileToVec appends after the existing 0xAA and translates no line endings.
    const std::string path = dir.write("blob", std::string("\x00\x01\xff\n\r", 5));
    std::vector<unsigned char> bytes{0xAA};
    ASSERT_TRUE(H::fileToVec(path, bytes));
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0xAA, 0x00, 0x01, 0xFF, '\n', '\r'}));
}

TEST(HelpersFileToVec, MissingFileLeavesVectorUnchanged) {
    std::vector<unsigned char> bytes{1, 2};
    EXPECT_FALSE(H::fileToVec("/nonexistent/corvane/blob", bytes));
    // On failure the vector is left exactly as it was.
    EXPECT_EQ(bytes, (std::vector<unsigned char>{1, 2}));
}

TEST(HelpersMkdir, CreatesOrAcceptsExisting) {
    TempDir dir;
    EXPECT_TRUE(H::mkdir(dir.file("new")));
    struct stat info {};
    ASSERT_EQ(stat(dir.file("new").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The expected mode is 0755 with the process umask taken away. The umask can only be read by
    // setting it, so the lambda sets 0 and puts the old mask straight back.
    EXPECT_EQ(
        info.st_mode & 0777, 0755u & ~[] {
            const mode_t mask = umask(0);
            umask(mask);
            return mask;
        }());
    // An existing directory counts as success, and so does a path already taken by a plain file.
    EXPECT_TRUE(H::mkdir(dir.file("new")));
    EXPECT_TRUE(H::mkdir(dir.write("plain", "x")));    // something exists there
    EXPECT_FALSE(H::mkdir(dir.file("missing/child"))); // no parents are created
}

TEST(HelpersExecutableDirectory, IsTheResolvedFolderOfThisProgram) {
    char exe[PATH_MAX] = {0};
    // readlink does not add a terminator, so one byte is held back in a zeroed buffer. dirname may
    // modify exe, so it is called last.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    EXPECT_EQ(H::getExecutableDirectory(), std::string(dirname(exe)));
}

TEST(HelpersSymlink, DetectsAndReads) {
    TempDir dir;
    const std::string target = dir.write("target", "x");
    ASSERT_EQ(symlink(target.c_str(), dir.file("link").c_str()), 0);
    EXPECT_TRUE(H::isSymlink(dir.file("link")));
    EXPECT_FALSE(H::isSymlink(target));
    EXPECT_FALSE(H::isSymlink(dir.file("none")));
    EXPECT_EQ(H::readSymlink(dir.file("link")), target);
    // On a path that is not a link, the result is an empty string rather than an error.
    EXPECT_EQ(H::readSymlink(target), "");
}

TEST(HelpersSymlink, LongTargetIsTruncatedNotOverrun) {
    TempDir dir;
    const std::string longTarget(2000, 'a');
    ASSERT_EQ(symlink(longTarget.c_str(), dir.file("link").c_str()), 0);
    // A 2000-character target comes back cut to its first 1023 characters.
    EXPECT_EQ(H::readSymlink(dir.file("link")), longTarget.substr(0, 1023));
}

TEST(HelpersCodePage, ConvertsToIbm850) {
    // 'A', e-acute, u-umlaut in code page 850.
    EXPECT_EQ(H::utf8ToIbmCcsid("A\u00e9\u00fc", 850), std::string("A\x82\x81"));
    EXPECT_EQ(H::utf8ToIbmCcsid("", 850), "");
    // Plain ASCII passes through unchanged, here with code page 437.
    EXPECT_EQ(H::utf8ToIbmCcsid("plain text 123", 437), "plain text 123");
}

TEST(HelpersCodePage, MissingCharacterBecomes0x80) {
    // The euro sign is not in code page 850 (it is in 858).
    EXPECT_EQ(H::utf8ToIbmCcsid("1\u20ac", 850), std::string("1\x80"));
    EXPECT_EQ(H::utf8ToIbmCcsid("1\u20ac", 858), std::string("1\xd5"));
    // Chinese is missing too, one replacement per character.
    EXPECT_EQ(H::utf8ToIbmCcsid("\u4e2d\u6587", 437), std::string("\x80\x80"));
}

TEST(HelpersCodePage, CharacterOutsideTheBasicPlaneGivesOneByteAndNoPadding) {
    // The emoji takes four UTF-8 bytes but yields exactly one replacement byte, so the result has
    // length 3 and 'b' follows it directly.
    const std::string result = H::utf8ToIbmCcsid("a\U0001F600b", 850);
    EXPECT_EQ(result, std::string("a\x80"
                                  "b"));
}

TEST(HelpersCodePage, UnknownCcsidThrows) {
    try {
        H::utf8ToIbmCcsid("x", 999999);
        // Only reached if no exception was thrown. An exception of another type escapes the catch
        // and fails the test.
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        // rfind at position 0 checks that the message starts with this prefix, whatever follows
        // it.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to obtain codepage converter: ", 0), 0u) << e.what();
    }
}

TEST(HelpersLastTickets, DefaultFileCreatedOnlyWhenMissing) {
    TempDir dir;
    H::createDefaultLastTicketsFile(dir.file(".lastTickets"));
    // When the file is missing, both reel marks are written as false.
    EXPECT_EQ(dir.read(".lastTickets"), "reel1LastTicket:false\nreel2LastTicket:false\n");

    dir.write(".lastTickets", "reel1LastTicket:true\n");
    // An existing file stays untouched, even though it lacks the second key.
    H::createDefaultLastTicketsFile(dir.file(".lastTickets"));
    EXPECT_EQ(dir.read(".lastTickets"), "reel1LastTicket:true\n");
}

TEST(HelpersLastTickets, ReadParsesKeyValueLines) {
    TempDir dir;
    dir.write("values", "reel1LastTicket:true\n\nno colon here\nreel2LastTicket:false\nodd:TRUE\n"
                        "url:http://x:true\nspace: true\n");
    const auto values = H::readValuesFromFile(dir.file("values"));
    const std::map<std::string, bool> expected{{"reel1LastTicket", true},
                                               {"reel2LastTicket", false},
                                               {"odd", false},
                                               {"url", false},
                                               {"space", false}};
    EXPECT_EQ(values, expected);
    // A missing file gives an empty map, not an error.
    EXPECT_TRUE(H::readValuesFromFile(dir.file("missing")).empty());
}

TEST(HelpersLastTickets, WriteRewritesInKeyOrderKeepingExtraKeys) {
    TempDir dir;
    dir.write("values", "reel2LastTicket:true\nfoo:true\nreel1LastTicket:false\nlonger old content\n");
    auto values = H::readValuesFromFile(dir.file("values"));
    values["reel2LastTicket"] = false;
    // The map is ordered by key, so the file is rewritten in that order. The line without a colon
    // was already lost when the file was read, and none of the longer old content remains.
    H::writeValuesToFile(dir.file("values"), values);
    EXPECT_EQ(dir.read("values"), "foo:true\nreel1LastTicket:false\nreel2LastTicket:false\n");

    H::writeValuesToFile(dir.file("fresh"), {{"b", true}, {"a", false}});
    EXPECT_EQ(dir.read("fresh"), "a:false\nb:true\n");
}

// The status query writes the marks every second: an unchanged file is not replaced (a new inode each
// time is a flash write each time); a changed or differently spelled one is.
TEST(HelpersLastTickets, UnchangedFileIsNotRewritten) {
    TempDir dir;
    const auto inode = [&] {
        struct stat info {};
        // The inode number shows whether the file was replaced or left in place.
        EXPECT_EQ(::stat(dir.file("values").c_str(), &info), 0);
        return info.st_ino;
    };
    const std::map<std::string, bool> marks{{"reel1LastTicket", false}, {"reel2LastTicket", true}};
    H::writeValuesToFile(dir.file("values"), marks);
    const auto first = inode();
    H::writeValuesToFile(dir.file("values"), marks);
    // The same values written again leave the file alone.
    EXPECT_EQ(inode(), first);

    dir.write("values", "reel2LastTicket:true\nreel1LastTicket:false\n");
    const auto reordered = inode();
    // The same values in another order still differ as text, so the file is replaced and its lines
    // come out in key order.
    H::writeValuesToFile(dir.file("values"), marks);
    EXPECT_NE(inode(), reordered);
    EXPECT_EQ(dir.read("values"), "reel1LastTicket:false\nreel2LastTicket:true\n");
}

} // namespace
