#pragma once

#include "Drawing.h"

#include <cstdio>
#include <string>

namespace corvane::ctl {

enum class Printer { Serial, Usb };

struct PreviewOptions {
    Printer printer = Printer::Serial;
    unsigned ccsid = 1256; // the serial printer's code page (its configuration's default)
    preview::Paper paper;
    std::string output = "ticket.png";
    std::string wire; // where the wire form goes too; empty: nowhere
};

// Draws the ticket (the JSON text of a print request) as the printer would print it: the drivers' own
// rendering turns it into the wire form, which is read back and drawn. A request the daemon would refuse
// is refused with its error code and description (exit 1); text that is not JSON or an unwritable
// output is a usage error (exit 2). On success, a JSON summary goes to out and warnings to err.
int preview(const std::string& ticket, const PreviewOptions& options, std::FILE* out, std::FILE* err);

} // namespace corvane::ctl
