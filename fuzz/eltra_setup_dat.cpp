// The "setup.dat" of a resource pack, read from a small pack folder that holds a few font files and a
// subfolder, with one more file just outside it. The reader never throws, whatever the description says,
// and every font it loads is one of the pack's own files: a pack must not be able to send an arbitrary
// file of the machine to the printer.
#include "dispensers/eltra/Resources.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using zelmo::Corvane::Dispensers::EltraSistemi::Resources;
namespace fs = std::filesystem;

namespace {

fs::path gRoot;
fs::path gPack;
std::string gSetup;
fs::path gSetupCanonical;
// The current input: a font line may name the description file itself, which lies in the pack too.
std::vector<unsigned char> gInput;
// Canonical path of every regular file inside the pack, with its content.
std::map<fs::path, std::vector<unsigned char>> gPackFiles;

void check(bool condition) {
    if (!condition)
        std::abort();
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void removeRoot() {
    std::error_code ec;
    fs::remove_all(gRoot, ec);
}

bool isUpperHex(const std::string& text) {
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

void checkFont(const Resources::Font& font) {
    check(font.id <= 0xFF);
    check(font.data.size() == std::size_t{font.size} + 4);
    check(((unsigned{font.data[0]} << 24) | (unsigned{font.data[1]} << 16) | (unsigned{font.data[2]} << 8) |
           font.data[3]) == font.size);
    check(font.command.size() == 12 && isUpperHex(font.command));
    check(font.command.compare(6, 6, "000001") == 0);

    // The operating system sees the name only up to a NUL byte.
    const std::string name(font.name.c_str());
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(gPack / name, ec);
    check(!ec);
    const auto found = gPackFiles.find(resolved);
    check(found != gPackFiles.end() || resolved == gSetupCanonical);
    const auto& expected = found != gPackFiles.end() ? found->second : gInput;
    check(std::equal(font.data.begin() + 4, font.data.end(), expected.begin(), expected.end()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setlogmask(LOG_MASK(LOG_EMERG));
    gRoot = "/dev/shm/corvane-fuzz-setup-" + std::to_string(getpid());
    gPack = gRoot / "pack";
    fs::create_directories(gPack / "sub");
    std::atexit(removeRoot);
    gSetup = (gPack / "setup.dat").string();

    const std::map<fs::path, std::string> files = {
        {gPack / "font0.fnt", std::string(300, 'A')},
        {gPack / "font1.fnt", "FONT-ONE"},
        {gPack / "empty.fnt", ""},
        {gPack / "sub" / "font2.fnt", std::string(1100, 'C')},
    };
    for (const auto& [path, content] : files) {
        writeFile(path, content);
        gPackFiles[fs::canonical(path)] = std::vector<unsigned char>(content.begin(), content.end());
    }
    // Beside the pack, not in it: a font line must never reach this one.
    writeFile(gRoot / "secret.fnt", "SECRET");
    writeFile(gSetup, "");
    gSetupCanonical = fs::canonical(gSetup);
    gRoot = fs::canonical(gRoot);
    gPack = fs::canonical(gPack);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gInput.assign(data, data + size);
    {
        std::ofstream out(gSetup, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out.flush())
            return 0;
    }

    try {
        Resources resources;
        const bool opened = resources.open(gSetup);
        // Only a missing or empty description is refused as a whole; bad lines are skipped.
        check(opened == (size > 0));

        check(resources.logos().size() <= 3);
        for (const auto& logo : resources.logos()) {
            check(logo.header.count >= 1 && logo.header.count <= 0xFF);
            check(logo.header.width <= 0xFFFF && logo.header.height <= 0xFFFF);
        }
        const std::string layout = resources.logoMemoryMap();
        check(layout.size() == 30 && isUpperHex(layout));

        for (const auto& font : resources.fonts())
            checkFont(font);
    } catch (...) {
        std::abort();
    }
    return 0;
}
