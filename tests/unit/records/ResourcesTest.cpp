/*
 * Exercises Resources::open on setup files written into a temporary folder. The file format is: a
 * line with the logo command character; three slot header lines of count,width,height; one logo
 * line of index,clear,name plus a fourth token for each valid header with a nonzero count; then
 * the font command line; then font lines of id,name plus a third token. The fixture writes
 * setup.dat and font files of a chosen size. Each test checks the parsed logos, the 30-digit logo
 * memory map, the font commands and their length-prefixed data, and the warnings logged under
 * "[Resources] ".
 */
#include "RecordsTestSupport.h"

#include "dispensers/eltra/Resources.h"

#include <gtest/gtest.h>

using records_test::LogCapture;
using records_test::TempDir;
using records_test::writeFile;
using zelmo::Corvane::Dispensers::EltraSistemi::Resources;

namespace {

class ResourcesTest : public ::testing::Test {
protected:
    // Every call overwrites the same setup.dat, so calling open again on the returned path reads
    // the newest content.
    std::string setup(const std::string& content) {
        writeFile(dir.file("setup.dat"), content);
        return dir.file("setup.dat");
    }
    // Only the size matters to most tests; the fill byte is never checked.
    void font(const std::string& name, std::size_t size, unsigned char fill = 0x5A) {
        writeFile(dir.file(name), std::string(size, static_cast<char>(fill)));
    }

    TempDir dir;
    Resources resources;
};

TEST_F(ResourcesTest, OneLogoSlotGivesTheLayoutText) {
    font("f3.bin", 1000);
    // One slot with count 1 means exactly one logo line follows before "F"; its clear field 1
    // reads as true.
    ASSERT_TRUE(resources.open(setup("A\n1,200,100\n0,0,0\n0,0,0\n7,1,logo.bmp,x\nF\n3,f3.bin,0\n")));
    ASSERT_EQ(resources.logos().size(), 1u);
    const auto& logo = resources.logos()[0];
    EXPECT_EQ(logo.index, 7u);
    EXPECT_TRUE(logo.clear);
    EXPECT_EQ(logo.name, "logo.bmp");
    EXPECT_EQ(logo.header.count, 1u);
    EXPECT_EQ(logo.header.width, 200u);
    EXPECT_EQ(logo.header.height, 100u);
    // Worked trace: the three slot counts come first as two hex digits each ("01","00","00"). Each
    // slot then adds width and height as four digits each, so 200 gives 00C8 and 100 gives 0064,
    // while empty slots give 0000 0000. That is 6 + 3*8 = 30 digits.
    EXPECT_EQ(resources.logoMemoryMap(), "01000000C800640000000000000000");
    EXPECT_EQ(resources.logoCommand(), 'A');
    EXPECT_EQ(resources.fontCommand(), 'F');
    ASSERT_EQ(resources.fonts().size(), 1u);
}

TEST_F(ResourcesTest, ThreeLogoSlotsFillTheWholeLayout) {
    // Three nonzero counts mean three logo lines; a clear field of 0 reads as false.
    ASSERT_TRUE(resources.open(setup("A\n1,16,32\n2,255,1\n3,65535,4096\n1,0,a,0\n2,0,b,0\n3,1,c,0\nF\n")));
    ASSERT_EQ(resources.logos().size(), 3u);
    EXPECT_FALSE(resources.logos()[0].clear);
    EXPECT_EQ(resources.logos()[2].name, "c");
    // 65535 gives FFFF and 4096 gives 1000, so the largest width fits its four digits exactly.
    EXPECT_EQ(resources.logoMemoryMap(), "0102030010002000FF0001FFFF1000");
    EXPECT_EQ(resources.fontCommand(), 'F');
    EXPECT_TRUE(resources.fonts().empty());
}

TEST_F(ResourcesTest, FontCommandAndLengthPrefix) {
    std::string content(1000, '\0');
    content[0] = '\x11';
    content[999] = '\x22';
    writeFile(dir.file("font3.fnt"), content);
    ASSERT_TRUE(resources.open(setup("A\n0,0,0\n0,0,0\n0,0,0\nF\n3,font3.fnt,0\n")));
    ASSERT_EQ(resources.fonts().size(), 1u);
    const auto& font = resources.fonts()[0];
    EXPECT_EQ(font.id, 3u);
    EXPECT_EQ(font.name, "font3.fnt");
    EXPECT_EQ(font.size, 1000u);
    // Worked trace: id 3 gives 03 and length 1000 = 0x03E8 gives 03E8, followed by the tail 000001
    // seen in every font command here.
    EXPECT_EQ(font.command, "0303E8000001");
    // The data is the length as four big-endian bytes followed by the file's bytes unchanged, so
    // 1000 + 4 = 1004 with the file's first byte at index 4.
    ASSERT_EQ(font.data.size(), 1004u);
    EXPECT_EQ(font.data[0], 0x00);
    EXPECT_EQ(font.data[1], 0x00);
    EXPECT_EQ(font.data[2], 0x03);
    EXPECT_EQ(font.data[3], 0xE8);
    EXPECT_EQ(font.data[4], 0x11);
    EXPECT_EQ(font.data[1003], 0x22);
}

TEST_F(ResourcesTest, CommandCarriesOnlyTheLowSixteenBitsOfTheLength) {
    // 0x12345 is one byte longer than 16 bits, which separates the command's length field from the
    // data prefix.
    font("big.fnt", 0x12345);
    ASSERT_TRUE(resources.open(setup("A\n0,0,0\n0,0,0\n0,0,0\nF\n255,big.fnt,0\n")));
    ASSERT_EQ(resources.fonts().size(), 1u);
    // The command keeps only 2345 of 0x12345, while the data prefix below keeps all of it; id 255
    // gives FF.
    EXPECT_EQ(resources.fonts()[0].command, "FF2345000001");
    const auto& data = resources.fonts()[0].data;
    EXPECT_EQ(std::vector<unsigned char>(data.begin(), data.begin() + 4),
              (std::vector<unsigned char>{0x00, 0x01, 0x23, 0x45}));
}

TEST_F(ResourcesTest, WithoutValidLogoLinesFontsStartAtLineFive) {
    font("a.fnt", 10);
    font("b.fnt", 20);
    // "1,2" is not a valid header, so no logo lines are read and the fifth line, 'G', becomes the
    // font command.
    ASSERT_TRUE(resources.open(setup("A\n0,0,0\n1,2\n0,0,0\nG\n1,a.fnt,0\n2,b.fnt,0\n")));
    EXPECT_TRUE(resources.logos().empty());
    // With no valid slot the map still has its full 30 digits, all zero.
    EXPECT_EQ(resources.logoMemoryMap(), std::string(30, '0'));
    EXPECT_EQ(resources.fontCommand(), 'G');
    ASSERT_EQ(resources.fonts().size(), 2u);
    EXPECT_EQ(resources.fonts()[0].command, "01000A000001");
    EXPECT_EQ(resources.fonts()[1].command, "020014000001");
}

TEST_F(ResourcesTest, BadLinesAreSkippedWithWarnings) {
    font("good.fnt", 4);
    LogCapture capture;
    // The font lines cover four cases: too few tokens, a file that does not exist, a good line,
    // and an id out of range.
    ASSERT_TRUE(resources.open(setup("A\n1,10,10\n9,9\n0,0,0\nonly,three,tokens\nF\n"
                                     "1,good.fnt\n"
                                     "2,missing.fnt,0\n"
                                     "3,good.fnt,0\n"
                                     "999,good.fnt,0\n")));
    // The slot from "1,10,10" still yields a logo even though its logo line fails to parse, so the
    // entry keeps an empty name.
    ASSERT_EQ(resources.logos().size(), 1u);
    EXPECT_EQ(resources.logos()[0].name, "");
    ASSERT_EQ(resources.fonts().size(), 1u);
    EXPECT_EQ(resources.fonts()[0].id, 3u);

    const auto lines = capture.linesFrom("[Resources] ");
    const auto has = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), "[Resources] " + text) != lines.end();
    };
    EXPECT_TRUE(has("Could not parse logo line '9,9': expected 3 tokens (actual=2)"));
    EXPECT_TRUE(has("Expecting Logo count 1 (10x10)"));
    EXPECT_TRUE(has("Could not parse logo line 'only,three,tokens': expected 4 tokens (actual=3)"));
    EXPECT_TRUE(has("Parsing fonts"));
    EXPECT_TRUE(has("Could not parse font line[7] '1,good.fnt': expected 3 tokens (actual=2)"));
    EXPECT_TRUE(has("Could not load font file '" + dir.file("missing.fnt") + "'"));
    EXPECT_TRUE(has("Parsed font[3]: " + dir.file("good.fnt")));
    // 999 is rejected while 255 was accepted in an earlier test.
    EXPECT_TRUE(has("Could not parse font line[10] '999,good.fnt,0': font id out of range"));
}

TEST_F(ResourcesTest, ParsedLogoIsLogged) {
    LogCapture capture;
    ASSERT_TRUE(resources.open(setup("A\n2,8,8\n0,0,0\n0,0,0\n4,3,logo,0\nF\n")));
    const auto lines = capture.linesFrom("[Resources] Parsed logo");
    EXPECT_EQ(lines, std::vector<std::string>{"[Resources] Parsed logo[4]: logo (clear=3)"});
}

TEST_F(ResourcesTest, LogoValuesThatWouldShiftTheLayoutAreRejected) {
    // Each header breaks one field width: 256 overflows the two-digit count, 70000 overflows four
    // hex digits, and -1 is negative. All three are dropped.
    ASSERT_TRUE(resources.open(setup("A\n256,1,1\n1,70000,1\n1,-1,1\nF\n")));
    EXPECT_TRUE(resources.logos().empty());
    EXPECT_EQ(resources.logoMemoryMap().size(), 30u);
}

TEST_F(ResourcesTest, WindowsLineEndsAreAccepted) {
    font("f.fnt", 8);
    // Without stripping the trailing '\r', the name would read "f.fnt\r" and the font would not
    // load.
    ASSERT_TRUE(resources.open(setup("A\r\n0,0,0\r\n0,0,0\r\n0,0,0\r\nF\r\n5,f.fnt,0\r\n")));
    ASSERT_EQ(resources.fonts().size(), 1u);
    EXPECT_EQ(resources.fonts()[0].name, "f.fnt");
}

TEST_F(ResourcesTest, BareFileNameLooksForFontsInTheCurrentDirectory) {
    font("f.fnt", 8);
    setup("A\n0,0,0\n0,0,0\n0,0,0\nF\n5,f.fnt,0\n");
    const auto previous = std::filesystem::current_path();
    // Font names resolve against the setup file's folder, which for a bare "setup.dat" is the
    // current directory. The previous directory is restored before the assertions so that a
    // failing ASSERT cannot leave it changed.
    std::filesystem::current_path(dir.path());
    const bool opened = resources.open("setup.dat");
    std::filesystem::current_path(previous);
    ASSERT_TRUE(opened);
    EXPECT_EQ(resources.fonts().size(), 1u);
}

TEST_F(ResourcesTest, MissingSetupFileFails) {
    LogCapture capture;
    const std::string path = dir.file("setup.dat");
    EXPECT_FALSE(resources.open(path));
    EXPECT_EQ(capture.linesFrom("[Resources] "),
              std::vector<std::string>{"[Resources] Could not open " + path});
}

TEST_F(ResourcesTest, EmptySetupFileFails) {
    LogCapture capture;
    const std::string path = setup("");
    // An empty file fails outright, unlike "A\n", which opens with no fonts.
    EXPECT_FALSE(resources.open(path));
    EXPECT_EQ(capture.linesFrom("[Resources] "),
              std::vector<std::string>{"[Resources] Could not read " + path + ": file is empty"});
    EXPECT_TRUE(resources.fonts().empty());
}

TEST_F(ResourcesTest, DirectoriesAreNoFilesAndNothingThrows) {
    std::filesystem::create_directory(dir.file("sub"));
    // A font line naming a directory is skipped like a missing file; the rest of the set stays.
    font("f.fnt", 8);
    // "." and "sub" both name directories; they are skipped, and font 5 still loads.
    ASSERT_TRUE(resources.open(setup("A\n0,0,0\n0,0,0\n0,0,0\nF\n3,.,0\n4,sub,0\n5,f.fnt,0\n")));
    ASSERT_EQ(resources.fonts().size(), 1u);
    EXPECT_EQ(resources.fonts()[0].id, 5u);
    // A setup path naming a directory cannot be read.
    EXPECT_FALSE(resources.open(dir.path()));
}

TEST_F(ResourcesTest, FontNamesLeavingTheFolderAreRefused) {
    // A file beside the pack's folder, reachable with "..", and one by absolute path.
    writeFile(dir.file("secret"), "not a font");
    std::filesystem::create_directory(dir.file("pack"));
    writeFile(dir.file("pack/f.fnt"), "font");
    // Three names are refused: "../secret", the absolute path, and "./../pack/../secret", which
    // ends outside pack. Only "f.fnt" and "./f.fnt" stay inside the folder.
    writeFile(dir.file("pack/setup.dat"), "A\n0,0,0\n0,0,0\n0,0,0\nF\n1,../secret,0\n2," +
                                              dir.file("secret") +
                                              ",0\n3,./../pack/../secret,0\n4,f.fnt,0\n5,./f.fnt,0\n");
    LogCapture capture;
    ASSERT_TRUE(resources.open(dir.file("pack/setup.dat")));
    std::vector<unsigned> ids;
    for (const auto& f : resources.fonts())
        ids.push_back(f.id);
    EXPECT_EQ(ids, (std::vector<unsigned>{4, 5}));
    // Each refused name logs one "Could not parse font line" warning, three in all.
    EXPECT_EQ(capture.linesFrom("[Resources] Could not parse font line").size(), 3u);
}

TEST_F(ResourcesTest, SymbolicLinksLeadingOutOfTheFolderAreRefused) {
    writeFile(dir.file("secret"), "not a font");
    std::filesystem::create_directory(dir.file("pack"));
    writeFile(dir.file("pack/f.fnt"), "font");
    // out.fnt points outside pack by absolute target; in.fnt has a relative target inside pack and
    // is accepted.
    std::filesystem::create_symlink(dir.file("secret"), dir.file("pack/out.fnt"));
    std::filesystem::create_symlink("f.fnt", dir.file("pack/in.fnt"));
    writeFile(dir.file("pack/setup.dat"), "A\n0,0,0\n0,0,0\n0,0,0\nF\n1,out.fnt,0\n2,in.fnt,0\n" +
                                              std::string("3,f.fnt\0x,0\n", 12) + "4,f.fnt,0\n");
    ASSERT_TRUE(resources.open(dir.file("pack/setup.dat")));
    std::vector<unsigned> ids;
    for (const auto& f : resources.fonts())
        ids.push_back(f.id);
    EXPECT_EQ(ids, (std::vector<unsigned>{2, 4}));
}

TEST_F(ResourcesTest, ShortFileHasNoFontCommand) {
    ASSERT_TRUE(resources.open(setup("A\n")));
    EXPECT_EQ(resources.logoCommand(), 'A');
    // Without a font command line, fontCommand is '\0'.
    EXPECT_EQ(resources.fontCommand(), '\0');
    EXPECT_TRUE(resources.fonts().empty());
}

TEST_F(ResourcesTest, ReopeningReplacesThePreviousSet) {
    font("f.fnt", 8);
    ASSERT_TRUE(resources.open(setup("A\n0,0,0\n0,0,0\n0,0,0\nF\n5,f.fnt,0\n")));
    // The second open drops the fonts loaded by the first.
    ASSERT_TRUE(resources.open(setup("A\n1,1,1\n0,0,0\n0,0,0\n1,0,l,0\nF\n")));
    EXPECT_EQ(resources.logos().size(), 1u);
    EXPECT_TRUE(resources.fonts().empty());
}

} // namespace
