#pragma once

#include <optional>
#include <string>
#include <vector>

namespace NfcServer {

// The arguments after the archive's path that make tar list it in the form unsafeMember reads: one
// line per member, its type as the first character, names and link targets in C-quoted strings.
std::vector<std::string> archiveListingArgs(const std::string& archive);

// Reads that listing and says why the archive must not be unpacked: a member that is absolute, has a
// ".." component, lies below a link the archive itself makes, is not a plain file, directory or link
// (device nodes, FIFOs, sockets...), or a link whose target leaves the extraction root. nullopt when
// every member is safe; an empty or unreadable listing is refused too.
std::optional<std::string> unsafeMember(const std::string& listing);

} // namespace NfcServer
