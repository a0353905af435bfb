#pragma once

#include "Ticket.h"

#include <memory>
#include <string>
#include <vector>

struct _cairo_surface;

namespace corvane::preview {

// The ticket: its size in printer dots and the dots per millimetre. Both dispensers print at 8 dots per
// millimetre (203 dpi); the default ticket is 54 x 86 mm, portrait (432 x 688 dots).
struct Paper {
    int widthDots = 432;
    int heightDots = 688;
    double dotsPerMm = 8;
};

// Sizes the drawing gives the printer's own elements; approximations, see the README.
struct Approximations {
    static constexpr int barModuleDots = 2; // narrow bar of a barcode
    static constexpr int qrModuleDots = 4;  // one square of a QR code
    // Height in dots of the printer font, drawn in DejaVu Sans of that em size.
    static int fontDots(int font);
};

// Frees what cairo and fontconfig keep for the whole process (fonts, patterns). For a program's end,
// once no picture is left; a later drawing starts afresh.
void releaseCaches();

// A drawn ticket: one pixel per printer dot, white paper, black ink.
class Picture {
public:
    int width() const;
    int height() const;
    bool ink(int x, int y) const; // a dark pixel; false outside the picture
    // PNG, or SVG when path ends in ".svg"; false when the file cannot be written.
    bool write(const std::string& path) const;

    // Draws the ticket; elements reaching past the ticket are clipped, and named in warnings with what
    // could not be drawn at all (a barcode whose content its symbology cannot carry).
    static Picture draw(const Ticket& ticket, const Paper& paper, std::vector<std::string>& warnings);

private:
    struct SurfaceDeleter {
        void operator()(_cairo_surface* surface) const;
    };
    std::unique_ptr<_cairo_surface, SurfaceDeleter> mSurface;
    Ticket mTicket; // SVG output draws it again
    Paper mPaper;
};

} // namespace corvane::preview
