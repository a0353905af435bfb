/*
 * Tests unsafeMember, which reads a verbose tar listing and returns std::nullopt only when every
 * member is a plain file, folder or link that stays inside the extraction root. It also tests
 * AddressList, which holds IPv4 addresses and CIDR networks and tells whether an address falls in
 * one of them. Listings come from the line helper, which builds lines in tar's verbose format, or
 * from real archives listed with archiveListingArgs.
 */
#include "nfc/ArchiveCheck.h"
#include "AddressList.h"
#include "CommandRunner.h"
#include "WorkDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using NfcServer::unsafeMember;

namespace {

// Builds one listing line: the type letter, fixed mode, owner, size and time fields, then the
// quoted name. A hard link (h) adds " link to " and other types add " -> ", each followed by the
// quoted target.
std::string line(char type, const std::string& name, const std::string& target = {}) {
    std::string text = std::string(1, type) + "rw-r--r-- 0/0 3 2026-01-01 00:00 \"" + name + "\"";
    if (!target.empty())
        text += (type == 'h' ? " link to \"" : " -> \"") + target + "\"";
    return text + "\n";
}

} // namespace

TEST(ArchiveCheckTest, AcceptsPlainFilesDirectoriesAndInnerLinks) {
    // The names carry escaped quotes, and every link stays inside the tree. One target is relative
    // to the link's own folder, one climbs ../../ from usr/lib back into opt, and the hard link
    // names a member by its full path.
    const std::string listing = line('d', "./") + line('d', "./opt/corvane/") +
                                line('-', "./opt/corvane/app \\\"1\\\"") +
                                line('l', "./opt/corvane/current", "app \\\"1\\\"") +
                                line('l', "./usr/lib/x.so", "../../opt/corvane/app") +
                                line('h', "./opt/corvane/copy", "./opt/corvane/app \\\"1\\\"");
    EXPECT_EQ(unsafeMember(listing), std::nullopt);
}

TEST(ArchiveCheckTest, RefusesWhatWouldLeaveTheRoot) {
    // These are refused: names or targets that climb above the root or start at /, device and pipe
    // entries, and paths reached through the archive's own link to ".". Input that does not parse
    // is refused too, including an empty listing.
    const std::string cases[] = {
        line('-', "../etc/passwd"),
        line('-', "./a/../../etc/passwd"),
        line('-', "/root/.ssh/authorized_keys"),
        line('l', "./etc", "/etc"),
        line('l', "./up", "../x"),
        line('l', "./a/b", "../../x"),
        line('h', "./h", "/etc/shadow"),
        line('h', "./h", "../etc/shadow"),
        line('c', "./dev/null"),
        line('b', "./dev/sda"),
        line('p', "./fifo"),
        line('l', "./here", ".") + line('-', "./here/file"), // written through the archive's own link
        line('l', "./here", ".") + line('l', "./out", "here/.."),
        "garbage without quotes\n",
        "",
    };
    for (const auto& listing : cases) {
        SCOPED_TRACE(listing);
        EXPECT_NE(unsafeMember(listing), std::nullopt);
    }
}

// tar's own listing of archives made with the members in question.
TEST(ArchiveCheckTest, ReadsTheListingOfRealArchives) {
    corvane::test::WorkDir work;
    const auto root = work.path() / "tree";
    std::filesystem::create_directories(root / "sub");
    // The file name holds quotes and " -> ", so the parser must rely on tar's escaping, not the
    // arrow, to find where the name ends.
    std::ofstream(root / "sub" / "file with \"quotes\" -> arrow") << "x";
    CommandRunner runner;
    const auto archive = [&](const std::string& name, const std::vector<std::string>& members) {
        // With -P, tar keeps leading slashes and ".." in member names, so the absolute and
        // climbing cases reach the listing as written.
        std::vector<std::string> args{"-czPf", (work.path() / name).string(), "-C", root.string()};
        args.insert(args.end(), members.begin(), members.end());
        EXPECT_EQ(runner.run("tar", args), 0);
        std::string listing;
        EXPECT_EQ(runner.run("/bin/tar", NfcServer::archiveListingArgs((work.path() / name).string()),
                             std::chrono::seconds(10), &listing),
                  0);
        return listing;
    };
    EXPECT_EQ(unsafeMember(archive("good.tar.gz", {"."})), std::nullopt);
    // A symlink to /etc is archived as its own member, so the listing shows an absolute link
    // target.
    std::filesystem::create_symlink("/etc", root / "escape");
    EXPECT_NE(unsafeMember(archive("link.tar.gz", {"./escape"})), std::nullopt);
    std::filesystem::remove(root / "escape");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    EXPECT_NE(unsafeMember(archive("fifo.tar.gz", {"./fifo"})), std::nullopt);
    std::filesystem::remove(root / "fifo");
    EXPECT_NE(unsafeMember(archive("up.tar.gz", {"sub/../sub/file with \"quotes\" -> arrow"})), std::nullopt);
    EXPECT_NE(unsafeMember(archive("abs.tar.gz", {(root / "sub").string()})), std::nullopt);
}

TEST(AddressListTest, MatchesAddressesAndNetworks) {
    AddressList list = AddressList::loopback();
    EXPECT_TRUE(list.contains("127.0.0.1"));
    EXPECT_TRUE(list.contains("127.255.0.2"));
    EXPECT_FALSE(list.contains("192.168.4.20"));
    // Entries may be separated by spaces, commas or tabs. add returns the entries it could not
    // parse, in input order, while the valid ones take effect.
    const auto invalid =
        list.add(" 192.168.4.20, 10.1.0.0/16\t10.2.3.4/33 host.example 10.9.9.9/ 0.0.0.0/0x");
    EXPECT_EQ(invalid, (std::vector<std::string>{"10.2.3.4/33", "host.example", "10.9.9.9/", "0.0.0.0/0x"}));
    EXPECT_TRUE(list.contains("192.168.4.20"));
    EXPECT_FALSE(list.contains("192.168.4.21"));
    EXPECT_TRUE(list.contains("10.1.200.3"));
    EXPECT_FALSE(list.contains("10.2.0.1"));
    EXPECT_FALSE(list.contains(""));
    EXPECT_FALSE(list.contains("not an address"));
    EXPECT_TRUE(AddressList().empty());
    AddressList all;
    all.add("0.0.0.0/0");
    EXPECT_TRUE(all.contains("8.8.8.8"));
}
