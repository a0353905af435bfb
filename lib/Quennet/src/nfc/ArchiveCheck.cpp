/*
 * Vets a gzip tar archive before it is unpacked by reading tar's verbose, C-quoted listing of it.
 * unsafeMember splits the listing into lines, decodes each member's name and link target with
 * unquote, normalises paths with components and records every symbolic link the archive makes. A
 * second pass over all members then refuses any member lying below one of those links and any
 * symbolic link whose target climbs out, checked by staysInside, so the order of members in the
 * listing does not matter. The first reason found is returned as text.
 */
#include "nfc/ArchiveCheck.h"

#include <set>

namespace NfcServer {

namespace {

// One C-quoted string starting at pos (the opening quote); pos ends after the closing quote.
std::optional<std::string> unquote(const std::string& line, std::size_t& pos) {
    std::string text;
    // The loop's increment steps over the opening quote first; reaching the end of the line
    // without a closing quote gives nullopt.
    for (++pos; pos < line.size(); ++pos) {
        const char c = line[pos];
        if (c == '"') {
            ++pos;
            return text;
        }
        if (c != '\\') {
            text.push_back(c);
            continue;
        }
        if (++pos >= line.size())
            return std::nullopt;
        const char e = line[pos];
        // Octal escapes take up to three digits, and the inner loop leaves pos past the last
        // digit, so it steps back one for the outer increment. Example: \101 gives 65, 'A', and
        // \777 gives 511, which is cut to 0xFF.
        if (e >= '0' && e <= '7') {
            int value = 0;
            for (int digits = 0; digits < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7';
                 ++digits, ++pos)
                value = value * 8 + (line[pos] - '0');
            --pos;
            text.push_back(static_cast<char>(value & 0xFF));
            continue;
        }
        switch (e) {
        case 'a':
            text.push_back('\a');
            break;
        case 'b':
            text.push_back('\b');
            break;
        case 'f':
            text.push_back('\f');
            break;
        case 'n':
            text.push_back('\n');
            break;
        case 'r':
            text.push_back('\r');
            break;
        case 't':
            text.push_back('\t');
            break;
        case 'v':
            text.push_back('\v');
            break;
        default:
            text.push_back(e);
            break; // \\ \" \? and the like stand for themselves
        }
    }
    return std::nullopt;
}

// The path's components without empty ones and "."; nullopt for an absolute path or one with "..".
std::optional<std::vector<std::string>> components(const std::string& path) {
    if (path.empty() || path.front() == '/')
        return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Running up to start == size also handles the piece after the last slash: "a//b/./c/" splits
    // into a, "", b, ".", c, "" and yields a, b, c. A name of only "." yields an empty vector, not
    // nullopt.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// Joins the first count parts with '/', so join({"a","b","c"}, 2) is "a/b"; prefixes of a member's
// path are looked up in the set of links this way.
std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i)
        path += (i ? "/" : "") + parts[i];
    return path;
}

// A symbolic link's target, read from the directory holding the link, stays below the root, and never
// steps back out of a link the archive makes (a link to "." followed by ".." would leave the root).
bool staysInside(const std::vector<std::string>& link, const std::string& target,
                 const std::set<std::string>& links) {
    if (target.empty() || target.front() == '/')
        return false;
    // Resolution starts in the link's own directory: for a link at a/b, at is [a].
    std::vector<std::string> at(link.begin(), link.end() - 1);
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t end = target.find('/', start);
        if (end == std::string::npos)
            end = target.size();
        const std::string part = target.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part != "..") {
            at.push_back(part);
            continue;
        }
        // Example: the link a/b with target ../../x pops a, then meets the second ".." with at
        // empty and is refused. A ".." taken while at names a symbolic link of the archive is
        // refused as well.
        if (at.empty() || links.count(join(at, at.size())))
            return false;
        at.pop_back();
    }
    return true;
}

} // namespace

// --list --verbose makes tar print one ls-style line per member, --gzip reads a gzip-compressed
// archive, --numeric-owner prints owners as numbers, and --quoting-style=c puts each name and
// target in double quotes with C escapes.
std::vector<std::string> archiveListingArgs(const std::string& archive) {
    return {"--list", "--verbose", "--gzip", "--numeric-owner", "--quoting-style=c", "--file", archive};
}

std::optional<std::string> unsafeMember(const std::string& listing) {
    struct Member {
        char type;
        std::vector<std::string> path;
        std::string name;
        std::string target;
    };
    std::vector<Member> members;
    std::set<std::string> links;
    // Lines are split on '\n' only; empty lines, including the one after a final newline, are
    // skipped.
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos)
            end = listing.size();
        const std::string line = listing.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        // The name is the first quoted string on the line. The type is the line's first character,
        // as in ls: '-' file, 'd' directory, 'l' symbolic link, 'h' hard link.
        std::size_t pos = line.find('"');
        if (pos == std::string::npos)
            return "unreadable listing line: " + line;
        const auto name = unquote(line, pos);
        if (!name)
            return "unreadable listing line: " + line;
        const char type = line.front();
        const auto path = components(*name);
        if (!path)
            return "member outside the extraction root: " + *name;
        std::optional<std::string> target;
        if (type == 'l' || type == 'h') {
            // The target is the next quoted string, searched from just past the name's closing
            // quote, where unquote left pos.
            pos = line.find('"', pos);
            if (pos == std::string::npos || !(target = unquote(line, pos)))
                return "link without a readable target: " + *name;
        }
        switch (type) {
        case '-':
        case 'd':
            break;
        case 'h':
            // A hard link's target is only required to be relative and free of ".."; a symbolic
            // link is checked later, relative to its directory, once every link of the archive is
            // known.
            if (!components(*target))
                return "hard link to outside the extraction root: " + *name;
            break;
        case 'l':
            // Links are stored by their normalised path, so "./a//b" and "a/b" give the same key.
            links.insert(join(*path, path->size()));
            break;
        default:
            return std::string("member of a type that is not unpacked (") + type + "): " + *name;
        }
        members.push_back({type, *path, *name, target.value_or("")});
    }
    if (members.empty())
        return "empty or unreadable archive";
    // A member below a link the archive makes would be written wherever that link points.
    for (const auto& member : members) {
        // Only proper prefixes are checked, n staying below the path's length, so a link is not
        // refused for being its own prefix. Because links was filled from the whole listing, a
        // member listed before the link above it is still caught. Example: with link "a", member
        // "a/b/c" matches at n = 1.
        for (std::size_t n = 1; n < member.path.size(); ++n)
            if (links.count(join(member.path, n)))
                return "member below a link of the archive: " + member.name;
        if (member.type == 'l' && !staysInside(member.path, member.target, links))
            return "symbolic link leaving the extraction root: " + member.name + " -> " + member.target;
    }
    return std::nullopt;
}

} // namespace NfcServer
