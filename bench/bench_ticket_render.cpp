// Ticket pictures: a typical ticket (a title, four lines of text, a rule, a frame, an EAN-13 and a QR
// code) from its JSON through the serial printer's layout text to a PNG file, and the steps alone:
// reading the layout, drawing it, encoding the PNG. The whole should stay well under 100 ms.

#include "Drawing.h"
#include "LayoutReader.h"
#include "WorkDir.h"
#include "dispensers/eltra/TicketLayout.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <variant>

namespace {

using namespace corvane::preview;
using zelmo::Corvane::Dispensers::EltraSistemi::ELG150191::TicketLayout;

// Parsed on the first call into a function-local static, so later calls from every benchmark reuse
// the same document without parsing it again.
const nlohmann::json& typicalTicket() {
    static const nlohmann::json ticket = nlohmann::json::parse(R"([
        {"type": "text", "data": {"font": 3, "xpos": 40, "ypos": 30, "text": "PARKING CITY"}},
        {"type": "line", "data": {"fromX": 20, "fromY": 90, "toX": 412, "toY": 90, "width": 3}},
        {"type": "text", "data": {"font": 1, "xpos": 40, "ypos": 100, "text": "Entry 13.12.2026 21:58"}},
        {"type": "text", "data": {"font": 1, "xpos": 40, "ypos": 124, "text": "Gate 2, level -1"}},
        {"type": "text", "data": {"font": 1, "xpos": 40, "ypos": 148, "text": "Ticket 000123456"}},
        {"type": "barcode", "data": {"code": "EAN13", "xpos": 60, "ypos": 180, "height": 80, "barcode": "4006381333931"}},
        {"type": "qr", "data": {"xpos": 130, "ypos": 300, "qr": "https://example.org/t?id=123456"}},
        {"type": "text", "data": {"font": 2, "xpos": 380, "ypos": 300, "mode": "right", "text": "VALID 24H"}},
        {"type": "square", "data": {"fromX": 10, "fromY": 670, "toX": 422, "toY": 10, "width": 4}}
    ])");
    return ticket;
}

// Renders the ticket JSON to the serial printer's layout text once, for the step benchmarks to set
// up their input outside the timed loops.
std::string layoutOf() {
    std::string layout;
    TicketLayout(850).render(typicalTicket(), layout);
    return layout;
}

// readLayout returns a variant; std::get throws if it holds anything but a Ticket, so a layout
// that fails to read stops the benchmark instead of being timed. It takes the same 850 the layout
// was rendered with.
Ticket readTicket(const std::string& layout) {
    return std::get<Ticket>(readLayout(layout, 850));
}

// Each iteration does the whole chain: layout, reading, drawing and the PNG write, which
// overwrites the same file in the scratch folder.
void BM_TicketToPng(benchmark::State& state) {
    corvane::test::WorkDir dir;
    const std::string file = (dir.path() / "ticket.png").string();
    for (auto _ : state) {
        std::string layout;
        TicketLayout(850).render(typicalTicket(), layout);
        // A fresh vector each iteration keeps warnings from piling up across iterations.
        std::vector<std::string> warnings;
        const auto picture = Picture::draw(readTicket(layout), Paper{}, warnings);
        benchmark::DoNotOptimize(picture.write(file));
    }
}
BENCHMARK(BM_TicketToPng)->Unit(benchmark::kMillisecond);

// The layout is built once, so only reading it is timed.
void BM_ReadLayout(benchmark::State& state) {
    const std::string layout = layoutOf();
    for (auto _ : state)
        benchmark::DoNotOptimize(readLayout(layout, 850));
}
BENCHMARK(BM_ReadLayout)->Unit(benchmark::kMicrosecond);

// The ticket is read once, so only drawing is timed.
void BM_Draw(benchmark::State& state) {
    const Ticket ticket = readTicket(layoutOf());
    for (auto _ : state) {
        std::vector<std::string> warnings;
        benchmark::DoNotOptimize(Picture::draw(ticket, Paper{}, warnings));
    }
}
BENCHMARK(BM_Draw)->Unit(benchmark::kMillisecond);

// The picture is drawn once, so only encoding and writing the file are timed.
void BM_WritePng(benchmark::State& state) {
    corvane::test::WorkDir dir;
    const std::string file = (dir.path() / "ticket.png").string();
    std::vector<std::string> warnings;
    const auto picture = Picture::draw(readTicket(layoutOf()), Paper{}, warnings);
    for (auto _ : state)
        benchmark::DoNotOptimize(picture.write(file));
}
BENCHMARK(BM_WritePng)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
