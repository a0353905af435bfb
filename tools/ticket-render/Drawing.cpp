/*
 * Renders a Ticket onto a cairo surface at printer dot resolution. Picture::draw creates an RGB
 * image the size of the paper, and paintOn clips to the paper and lets a Painter draw the elements
 * in order: text in one fixed face, barcodes and QR codes encoded by zint and filled module by
 * module, lines and rectangles as strokes. An element that is off the paper or cannot be encoded
 * adds a warning naming its unit and line, and drawing goes on. A Picture keeps its ticket and
 * paper, so write() can redraw it as SVG, while ink() reads back single pixels.
 */
#include "Drawing.h"

#include "TextDecoding.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <zint.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace corvane::preview {

namespace {

constexpr double Pi = 3.14159265358979323846;
constexpr const char* Face = "DejaVu Sans";

struct SymbolDeleter {
    void operator()(zint_symbol* symbol) const { ZBarcode_Delete(symbol); }
};

bool moduleSet(const zint_symbol& symbol, int row, int column) {
    // zint packs each row eight modules per byte, lowest bit first: column 10 is bit 2 of byte 1.
    return ((symbol.encoded_data[row][column >> 3] >> (column & 7)) & 1) != 0;
}

const char* nameOf(Element::Symbology symbology) {
    switch (symbology) {
    case Element::Symbology::Interleaved2of5:
        return "Interleaved 2 of 5";
    case Element::Symbology::Code128B:
        return "Code 128 B";
    case Element::Symbology::Code128C:
        return "Code 128 C";
    case Element::Symbology::Ean13:
        return "EAN-13";
    case Element::Symbology::Ean8:
        return "EAN-8";
    }
    return "barcode";
}

// Describes an element for warning messages, with its text in quotes.
std::string label(const Element& e) {
    switch (e.kind) {
    case Element::Kind::Text:
        return "text \"" + e.text + "\"";
    case Element::Kind::Barcode:
        return std::string(nameOf(e.symbology)) + " \"" + e.text + "\"";
    case Element::Kind::Qr:
        return "QR code \"" + e.text + "\"";
    case Element::Kind::Line:
        return "line";
    case Element::Kind::Rectangle:
        return "rectangle";
    }
    return "element";
}

class Painter {
public:
    Painter(cairo_t* cr, const Paper& paper, std::vector<std::string>& warnings)
        : cr(cr), paper(paper), warnings(warnings) {}

    void paint(const Ticket& ticket) {
        unit = ticket.unit;
        cairo_set_source_rgb(cr, 1, 1, 1);
        // The surface starts white, and everything after is drawn in black.
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        for (const auto& element : ticket.elements) {
            // Each element's translation, rotation, antialias and line settings are undone before
            // the next element.
            cairo_save(cr);
            switch (element.kind) {
            case Element::Kind::Text:
                text(element);
                break;
            case Element::Kind::Barcode:
            case Element::Kind::Qr:
                symbol(element);
                break;
            case Element::Kind::Line:
                line(element);
                break;
            case Element::Kind::Rectangle:
                rectangle(element);
                break;
            }
            cairo_restore(cr);
        }
    }

private:
    // The element's box (in its own, possibly turned, coordinates) against the ticket.
    void checkBox(const Element& e, double x0, double y0, double x1, double y1) {
        // The four corners are mapped to device dots and boxed, so a turned element is judged by
        // the upright box around it.
        double left = 1e18, top = 1e18, right = -1e18, bottom = -1e18;
        for (auto [x, y] :
             std::array<std::pair<double, double>, 4>{{{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}}}) {
            cairo_user_to_device(cr, &x, &y);
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
        // Rounding forgives sub-dot overhang: a right edge at 576.4 on a 576-dot paper counts as
        // inside.
        left = std::round(left);
        right = std::round(right);
        top = std::round(top);
        bottom = std::round(bottom);
        const bool inside = left >= 0 && top >= 0 && right <= paper.widthDots && bottom <= paper.heightDots;
        if (inside)
            return;
        // The element is wholly off when its box does not overlap the paper at all, and partly off
        // otherwise.
        const bool outside = right <= 0 || bottom <= 0 || left >= paper.widthDots || top >= paper.heightDots;
        char where[160];
        std::snprintf(where, sizeof where, " (dots %.0f..%.0f x %.0f..%.0f on a %d x %d ticket)", left, right,
                      top, bottom, paper.widthDots, paper.heightDots);
        warnings.push_back(unit + " " + std::to_string(e.line) + ": " + label(e) + " is " +
                           (outside ? "wholly" : "partly") + " off the ticket" + where);
    }

    void text(const Element& e) {
        cairo_translate(cr, e.x, e.y);
        cairo_rotate(cr, e.rotation * Pi / 180);
        cairo_select_font_face(cr, Face, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, Approximations::fontDots(e.font));
        cairo_font_extents_t font;
        cairo_font_extents(cr, &font);
        // Right-to-left text is reordered before measuring, so the measured string is the one
        // drawn.
        const std::string shown = e.rightToLeft ? visualOrder(e.text) : e.text;
        cairo_text_extents_t extents;
        cairo_text_extents(cr, shown.c_str(), &extents);
        // The origin is the text's top-left corner: the width is its advance and the height is
        // ascent plus descent, and the baseline sits one ascent below the origin.
        checkBox(e, 0, 0, extents.x_advance, font.ascent + font.descent);
        cairo_move_to(cr, 0, font.ascent);
        cairo_show_text(cr, shown.c_str());
    }

    void symbol(const Element& e) {
        std::unique_ptr<zint_symbol, SymbolDeleter> symbol(ZBarcode_Create());
        const bool qr = e.kind == Element::Kind::Qr;
        if (qr) {
            symbol->symbology = BARCODE_QRCODE;
            // option_2 asks for the element's version; zint may choose a larger one, which is
            // reported below.
            symbol->option_2 = e.version;
            // Raw byte mode: the text is encoded byte for byte.
            symbol->input_mode = DATA_MODE;
        } else {
            switch (e.symbology) {
            case Element::Symbology::Interleaved2of5:
                symbol->symbology = BARCODE_C25INTER;
                break;
            case Element::Symbology::Code128B:
                symbol->symbology = BARCODE_CODE128B;
                break;
            case Element::Symbology::Code128C:
                // Digits only: zint's Code 128 then codes them in set C.
                if (e.text.empty() || e.text.find_first_not_of("0123456789") != std::string::npos ||
                    e.text.size() % 2 != 0) {
                    warnings.push_back(unit + " " + std::to_string(e.line) + ": " + label(e) +
                                       " not drawn: Code 128 C takes pairs of digits");
                    return;
                }
                symbol->symbology = BARCODE_CODE128;
                break;
            case Element::Symbology::Ean13:
            case Element::Symbology::Ean8:
                symbol->symbology = BARCODE_EANX;
                break;
            }
        }
        std::string content = e.text;
        // zint reads an EAN-8 from its 7 digits and adds the check digit itself.
        if (!qr && e.symbology == Element::Symbology::Ean8 && content.size() == 8)
            content.pop_back();
        const int rc = ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char*>(content.data()),
                                       static_cast<int>(content.size()));
        // Results below ZINT_ERROR are warnings from zint, and the symbol is still drawn.
        if (rc >= ZINT_ERROR) {
            warnings.push_back(unit + " " + std::to_string(e.line) + ": " + label(e) +
                               " not drawn: " + symbol->errtxt);
            return;
        }
        // The QR code is still drawn at the version zint chose.
        if (qr && symbol->option_2 != e.version)
            warnings.push_back(unit + " " + std::to_string(e.line) + ": " + label(e) + " needs version " +
                               std::to_string(symbol->option_2) + ", not " + std::to_string(e.version));

        cairo_translate(cr, e.x, e.y);
        cairo_rotate(cr, e.rotation * Pi / 180);
        // Without antialiasing, module edges fall on whole dots.
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        const int module = qr ? Approximations::qrModuleDots : Approximations::barModuleDots;
        const int rows = qr ? symbol->rows : 1;
        // A linear barcode is one row e.height dots tall; QR rows are square modules.
        const int rowDots = qr ? module : e.height;
        checkBox(e, 0, 0, symbol->width * module, rows * rowDots);
        for (int row = 0; row < rows; ++row)
            for (int column = 0; column < symbol->width; ++column)
                if (moduleSet(*symbol, row, column))
                    cairo_rectangle(cr, column * module, row * rowDots, module, rowDots);
        cairo_fill(cr);
    }

    void line(const Element& e) {
        const double half = e.width / 2.0;
        // A segment's box: along it, and half its width to each side.
        const double dx = e.toX - e.x;
        const double dy = e.toY - e.y;
        const double length = std::hypot(dx, dy);
        // The box is taken in a frame turned along the segment and then restored, so the stroke
        // below uses ticket coordinates. Example: (0,0) to (3,4) at width 2 checks 0..5 by -1..1.
        cairo_save(cr);
        cairo_translate(cr, e.x, e.y);
        cairo_rotate(cr, std::atan2(dy, dx));
        checkBox(e, 0, -half, length, half);
        cairo_restore(cr);
        cairo_set_line_width(cr, e.width);
        // Butt caps end the stroke exactly at both endpoints, which matches the box.
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_move_to(cr, e.x, e.y);
        cairo_line_to(cr, e.toX, e.toY);
        cairo_stroke(cr);
    }

    void rectangle(const Element& e) {
        // Corners may be given in any order.
        const double left = std::min(e.x, e.toX);
        const double top = std::min(e.y, e.toY);
        const double width = std::abs(e.toX - e.x);
        const double height = std::abs(e.toY - e.y);
        const double half = e.width / 2.0;
        // The stroke is centred on the edges, so the box grows by half its width: x 10..30 at
        // width 4 checks 8..32.
        checkBox(e, left - half, top - half, left + width + half, top + height + half);
        cairo_set_line_width(cr, e.width);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
        cairo_rectangle(cr, left, top, width, height);
        cairo_stroke(cr);
    }

    cairo_t* cr;
    // Prefix for warnings, replaced by the ticket's unit in paint().
    std::string unit = "line";
    const Paper& paper;
    std::vector<std::string>& warnings;
};

void paintOn(cairo_surface_t* surface, const Ticket& ticket, const Paper& paper,
             std::vector<std::string>& warnings) {
    cairo_t* cr = cairo_create(surface);
    // The clip keeps anything beyond the paper off the SVG output as well.
    cairo_rectangle(cr, 0, 0, paper.widthDots, paper.heightDots);
    cairo_clip(cr);
    Painter(cr, paper, warnings).paint(ticket);
    cairo_destroy(cr);
    // Flushing makes the pixel data current for ink().
    cairo_surface_flush(surface);
}

} // namespace

void releaseCaches() {
    // Resets cairo's and fontconfig's global state; no cairo objects may still exist when this is
    // called.
    cairo_debug_reset_static_data();
    FcFini();
}

int Approximations::fontDots(int font) {
    // Em sizes chosen so that relative sizes look plausible: 0, 4 and 8 the body fonts, 1 small, 2, 3
    // and 7 larger, 5 the banner font; any other number draws like font 0.
    static constexpr std::array<int, 10> sizes{24, 16, 32, 48, 24, 64, 20, 40, 24, 28};
    // Font 5 draws at 64, and font 12 falls back to 24.
    return font >= 0 && font < static_cast<int>(sizes.size()) ? sizes[static_cast<std::size_t>(font)]
                                                              : sizes[0];
}

void Picture::SurfaceDeleter::operator()(cairo_surface_t* surface) const {
    cairo_surface_destroy(surface);
}

Picture Picture::draw(const Ticket& ticket, const Paper& paper, std::vector<std::string>& warnings) {
    Picture picture;
    picture.mTicket = ticket;
    picture.mPaper = paper;
    // At least 1 by 1 dot, so a zero or negative paper size still gives a usable surface. Warnings
    // are appended to the caller's vector.
    picture.mSurface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(1, paper.widthDots),
                                                      std::max(1, paper.heightDots)));
    paintOn(picture.mSurface.get(), ticket, paper, warnings);
    return picture;
}

int Picture::width() const {
    return cairo_image_surface_get_width(mSurface.get());
}

int Picture::height() const {
    return cairo_image_surface_get_height(mSurface.get());
}

bool Picture::ink(int x, int y) const {
    if (x < 0 || y < 0 || x >= width() || y >= height())
        return false;
    const unsigned char* data = cairo_image_surface_get_data(mSurface.get());
    const int stride = cairo_image_surface_get_stride(mSurface.get());
    // RGB24 keeps red in bits 16-23, green in 8-15 and blue in 0-7; the top byte is unused.
    const auto pixel = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
    const int level = static_cast<int>(((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF)) / 3;
    // The average of the three channels must be below 128: mid grey 0x808080 averages 128 and does
    // not count as ink.
    return level < 128;
}

bool Picture::write(const std::string& path) const {
    // The ".svg" suffix is matched case-sensitively; any other path is written as PNG.
    const bool svg = path.size() >= 4 && path.compare(path.size() - 4, 4, ".svg") == 0;
    if (!svg)
        return cairo_surface_write_to_png(mSurface.get(), path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_t* surface = cairo_svg_surface_create(path.c_str(), mPaper.widthDots, mPaper.heightDots);
    std::vector<std::string> warnings;
    // The SVG is redrawn as vectors from the stored ticket, and warnings from this second drawing
    // are discarded.
    paintOn(surface, mTicket, mPaper, warnings);
    cairo_surface_finish(surface);
    const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

} // namespace corvane::preview
