#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace corvane::preview {

// One graphic element of a ticket as a dispenser received it. Positions and sizes are printer dots,
// x across the ticket, y along it, origin at the top left corner.
struct Element {
    enum class Kind { Text, Barcode, Qr, Line, Rectangle };
    enum class Symbology { Interleaved2of5, Code128B, Code128C, Ean13, Ean8 };

    Kind kind = Kind::Text;
    std::size_t line = 0; // the line (or record) of the wire form it came from, from 1
    int x = 0;
    int y = 0;
    int toX = 0; // lines and rectangles
    int toY = 0;
    int width = 0;    // stroke width of lines and rectangles
    int rotation = 0; // degrees clockwise: 0, 90, 180 or 270
    int font = 0;     // printer font number (text), without the right-to-left bit
    bool rightToLeft = false;
    std::string text; // UTF-8: the text, the barcode's or the QR code's content
    Symbology symbology = Symbology::Ean13;
    int height = 0; // bar height (barcodes)
    bool verify = true;
    int version = 0; // QR version
    char qrMode = '0';
};

// A ticket read from a wire form, with what the reader noticed but could draw anyway.
struct Ticket {
    std::vector<Element> elements;
    std::string unit = "line"; // what Element::line counts: "line" (layout text) or "record"
    std::vector<std::string> warnings;
};

// What the reader could not read: the line (or record) and why.
struct ReadError {
    std::size_t line = 0;
    std::string message;
    std::string unit = "line"; // "line" (layout text) or "record" (print-buffer records)
    std::string what() const;  // "line N: message"
};

} // namespace corvane::preview
