// corvane-ctl: requests to a running corvane over MQTT, for field engineers and integrators.

#include "Answer.h"
#include "ConfigFile.h"
#include "Control.h"
#include "ExitCode.h"
#include "Interrupt.h"
#include "Log.h"
#include "Preview.h"
#include "Session.h"
#include "api/mqtt/Config.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

using namespace corvane::ctl;

// Shown by CLI11 under the help text, so the exit statuses are documented wherever the user asks
// for help.
const char* const kExitCodes = R"(
Exit status:
  0    success
  1    the daemon answered with an error (code and description on standard error)
  2    usage: bad arguments, unreadable file, input that is not JSON
  3    no answer: broker unreachable or login refused, connection lost, daemon offline, time-out
  130  interrupted (Ctrl-C, SIGTERM) before the answer

Answers are printed on standard output as JSON; progress and errors on standard error.)";

// Every option value bound by CLI11. The optional members stay empty unless given, so only broker
// settings given on the command line replace those loaded from the configuration file.
struct Arguments {
    std::string conf = "./corvane.json";
    std::optional<std::string> url;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> base;
    double timeout = 10;
    double idleTimeout = 120;
    // Shared by config set, print, firmware, resources and preview: each binds its own positional
    // to it, and only one command is parsed.
    std::string input; // JSON text, a file or "-"
    std::optional<std::string> crc16;
    std::optional<std::size_t> count;
};

// Rounds to the nearest millisecond: 2.5 s gives 2500 ms and 0.0015 s gives 2 ms, but a positive
// value under 0.0005 s becomes 0 ms.
std::chrono::milliseconds toMilliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

// The request body of a command, or a usage error.
using Body = std::function<bool(std::string& payload, std::string& error)>;

// readInput takes a file name or "-" for standard input. The error names the source, so
// "ticket.json: not JSON" or "standard input: not JSON".
bool jsonInput(const std::string& source, std::string& payload, std::string& error) {
    if (!readInput(source, payload, error))
        return false;
    if (!parsePayload(payload)) {
        error = (source == "-" ? std::string("standard input") : source) + ": not JSON";
        return false;
    }
    return true;
}

} // namespace

// CLI11 callbacks run during parse and leave run and body set for the chosen command. Preview then
// draws offline; every other command builds its payload, loads the broker settings, connects and
// runs.
int main(int argc, char** argv) {
    CLI::App app{"corvane-ctl: send requests to the corvane ticket dispenser daemon over MQTT",
                 "corvane-ctl"};
    app.footer(kExitCodes);
    // A missing command makes parse throw a ParseError, which ends in a usage status.
    app.require_subcommand(1);
    // Common options may follow the command too.
    app.fallthrough();
    Arguments args;
    app.add_option("-f,--conf", args.conf, "The daemon's configuration file (its \"mqtt\" member)")
        ->capture_default_str();
    app.add_option("--url", args.url, "Broker address, e.g. 127.0.0.1:1883 or ssl://broker:8883");
    app.add_option("--username", args.username, "Broker login");
    app.add_option("--password", args.password,
                   "Broker password (prefer the configuration file: "
                   "the command line is visible to other users)");
    app.add_option("--base", args.base, "Topic root of the daemon");
    app.add_option("--timeout", args.timeout, "Seconds to wait for the broker and for an answer")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--idle-timeout", args.idleTimeout,
                   "Seconds an accepted installation may stay without progress before giving up")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);

    // Each command: how its request goes out, and its body.
    std::function<int(Control&, const std::string&)> run;
    // Sends `request` and waits for an answer called `answer`.
    auto plain = [](const char* request, const char* answer) {
        return [request, answer](Control& control, const std::string& payload) {
            return control.plain(request, answer, payload);
        };
    };
    // Sends the named RPC command.
    auto rpc = [](const char* command) {
        return
            [command](Control& control, const std::string& payload) { return control.rpc(command, payload); };
    };
    // Default for commands without input: an empty payload and no error.
    Body body = [](std::string&, std::string&) { return true; };

    // The callback stores the action in run, so once parse returns, run holds the chosen command's
    // action.
    auto simple = [&](const char* name, const char* help,
                      std::function<int(Control&, const std::string&)> action) {
        return app.add_subcommand(name, help)->callback([&, action] { run = action; });
    };
    simple("status", "Device and service status (status/get RPC)", rpc("status/get"));
    simple("info", "Firmware, model and service version", plain("info/get", "info"));
    simple("metrics", "Print counts since the metrics file was created", plain("metrics/get", "metrics"));
    simple("eject", "Eject the ticket", rpc("eject"));
    simple("dispose", "Dispose of the ticket", rpc("dispose"));
    simple("park", "Park the ticket path", rpc("park"));
    simple("clear-jam", "Clear a paper jam", rpc("clearJamming"));
    simple("reset", "Reset the dispenser", rpc("reset"));

    auto* config = app.add_subcommand("config", "Read or change the daemon's configuration");
    // "config" on its own is a usage error; get or set must follow.
    config->require_subcommand(1);
    config->add_subcommand("get", "The configuration document")->callback([&] {
        run = plain("config/get", "config");
    });
    auto* set = config->add_subcommand("set", "Merge a whole or partial configuration document");
    set->add_option("json", args.input, "The document, or - (the default) for standard input");
    set->callback([&] {
        run = plain("config/set", "config");
        // Runs after parse, once args.input is filled. An empty or "-" argument reads the document
        // from standard input.
        body = [&](std::string& payload, std::string& error) {
            if (args.input.empty() || args.input == "-")
                return jsonInput("-", payload, error);
            // Here the argument is the JSON text itself, not a file name as it is for print.
            payload = args.input;
            if (!parsePayload(payload)) {
                error = "the configuration document is not JSON";
                return false;
            }
            return true;
        };
    });

    app.add_subcommand("print", "Print a ticket: a JSON array of elements")
        ->callback([&] {
            run = rpc("print");
            body = [&](std::string& payload, std::string& error) {
                return jsonInput(args.input, payload, error);
            };
        })
        ->add_option("file", args.input, "Ticket file, or - for standard input")
        ->required();

    auto* firmware = app.add_subcommand("firmware", "Upgrade the firmware, with progress");
    firmware->add_option("file", args.input, "Image on the daemon's machine (*.s19 or *.bin)")->required();
    // CLI11 treats an empty string as valid: "1a2f" passes, while "12345" (five digits) and "0x1a"
    // ('x' is not hex) are refused.
    firmware->add_option("--crc16", args.crc16, "Expected CRC-16 of the image, hexadecimal")
        ->check([](const std::string& text) {
            const bool hex = !text.empty() && text.size() <= 4 &&
                             text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            return hex ? std::string() : std::string("--crc16 takes 1 to 4 hexadecimal digits");
        });
    firmware->callback([&] {
        run = [](Control& control, const std::string& payload) {
            return control.install("firmwareUpgrade", "firmwareUpgrade", payload);
        };
        body = [&](std::string& payload, std::string&) {
            // The daemon opens the file itself: a relative name means the one beside the caller.
            nlohmann::json request = {{"firmware", std::filesystem::absolute(args.input).string()}};
            // Sent as the text given, and only when the option was used.
            if (args.crc16)
                request["crc16"] = *args.crc16;
            payload = request.dump();
            return true;
        };
    });

    app.add_subcommand("resources", "Load a resource pack (a folder with setup.dat), with progress")
        ->callback([&] {
            run = [](Control& control, const std::string& payload) {
                return control.install("resourcesLoad", "resourceLoads", payload);
            };
            body = [&](std::string& payload, std::string&) {
                payload =
                    nlohmann::json{{"resources", std::filesystem::absolute(args.input).string()}}.dump();
                return true;
            };
        })
        ->add_option("dir", args.input, "Pack folder on the daemon's machine")
        ->required();

    PreviewOptions previewOptions;
    std::string printer;
    std::string paper;
    // Set by the preview callback. run stays empty for preview, so this flag, not run, selects the
    // offline branch.
    bool previewing = false;
    auto* preview = app.add_subcommand(
        "preview", "Draw a ticket as the printer would print it, offline: no daemon, broker or device");
    preview->add_option("file", args.input, "Ticket file, or - for standard input")->required();
    preview->add_option("--printer", printer, "Whose rendering: the serial printer or the USB dispenser")
        ->required()
        ->check(CLI::IsMember({"serial", "usb"}));
    preview->add_option("-o,--output", previewOptions.output, "The picture: PNG, or SVG when it ends in .svg")
        ->capture_default_str();
    preview->add_option("--ccsid", previewOptions.ccsid, "The serial printer's code page (its \"ccsid\")")
        ->capture_default_str();
    // "54x86" is read by sscanf as 54, 'x' and 86, three items. "54X86" fails the 'x' test, and
    // each side must lie in (0, 1000].
    preview->add_option("--paper", paper, "Ticket width x length in mm (default 54x86)")
        ->check([](const std::string& text) {
            double width = 0;
            double length = 0;
            char x = 0;
            return std::sscanf(text.c_str(), "%lf%c%lf", &width, &x, &length) == 3 && x == 'x' && width > 0 &&
                           length > 0 && width <= 1000 && length <= 1000
                       ? std::string()
                       : std::string("--paper takes WIDTHxLENGTH in millimetres, e.g. 54x86");
        });
    preview->add_option("--dots-per-mm", previewOptions.paper.dotsPerMm, "Printer dots per millimetre")
        ->capture_default_str()
        ->check(CLI::Range(1.0, 50.0));
    preview->add_option("--wire", previewOptions.wire, "Also write the wire form the driver produced here");
    // Only flags the choice; the page size and printer are worked out after parse from `paper` and
    // `printer`.
    preview->callback([&] { previewing = true; });

    // run is emptied so the program ends in control.watch. --count belongs to watch, and leaving
    // it out means watching until interrupted.
    app.add_subcommand("watch", "Show every message under the base until Ctrl-C")
        ->callback([&] { run = nullptr; })
        ->add_option("--count", args.count, "End after this many messages")
        ->check(CLI::PositiveNumber);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports --help as a ParseError; app.exit prints the help and returns 0 for
        // it, which becomes Success.
        return app.exit(e) == 0 ? Success : UsageError;
    }

    std::string payload;
    std::string error;
    if (previewing) {
        if (!readInput(args.input, payload, error)) {
            std::fprintf(stderr, "corvane-ctl: %s\n", error.c_str());
            return UsageError;
        }
        previewOptions.printer = printer == "usb" ? Printer::Usb : Printer::Serial;
        double widthMm = 54;
        double lengthMm = 86;
        char x = 0;
        if (!paper.empty())
            std::sscanf(paper.c_str(), "%lf%c%lf", &widthMm, &x, &lengthMm);
        // At 8 dots per mm, 54x86 mm becomes 432 x 688 dots.
        previewOptions.paper.widthDots =
            static_cast<int>(std::lround(widthMm * previewOptions.paper.dotsPerMm));
        previewOptions.paper.heightDots =
            static_cast<int>(std::lround(lengthMm * previewOptions.paper.dotsPerMm));
        // A picture has one pixel per dot: keep it to what cairo draws in reasonable memory.
        constexpr int MaxDots = 8000;
        // The option checks still allow 1000 mm at up to 50 dots per mm; for example, 1000 mm at
        // 10 dots per mm gives 10000 dots and is refused.
        if (previewOptions.paper.widthDots > MaxDots || previewOptions.paper.heightDots > MaxDots) {
            std::fprintf(stderr, "corvane-ctl: a ticket of %d x %d dots is larger than %d dots a side\n",
                         previewOptions.paper.widthDots, previewOptions.paper.heightDots, MaxDots);
            return UsageError;
        }
        // The drivers' own log lines (why a request is refused) go to standard error.
        Log::open("corvane-ctl", true, false);
        Log::setLevel(Log::Warning);
        const int rc = corvane::ctl::preview(payload, previewOptions, stdout, stderr);
        // Frees the preview caches before returning.
        corvane::preview::releaseCaches();
        return rc;
    }
    // Input errors are reported before any broker connection is attempted.
    if (!body(payload, error)) {
        std::fprintf(stderr, "corvane-ctl: %s\n", error.c_str());
        return UsageError;
    }

    // Warnings of the connection settings (unreadable TLS files) go to standard error.
    Log::open("corvane-ctl", true, false);
    Log::setLevel(Log::Warning);
    zelmo::Corvane::API::MQTT::Config mqtt;
    // The second argument tells the loader whether the file was named with --conf or is the
    // default path.
    if (!loadMqttConfig(args.conf, app.get_option("--conf")->count() > 0, mqtt, error)) {
        std::fprintf(stderr, "corvane-ctl: %s\n", error.c_str());
        return UsageError;
    }
    // Applied after the file was loaded, so the command line takes precedence.
    if (args.url)
        mqtt.set("url", *args.url);
    if (args.username)
        mqtt.set("username", *args.username);
    if (args.password)
        mqtt.set("password", *args.password);
    if (args.base)
        mqtt.set("base", *args.base);

    // Set up before the session exists, so an interrupt during connect already ends its waits.
    catchInterrupts();
    Limits limits{toMilliseconds(args.timeout), toMilliseconds(args.idleTimeout)};
    // Holds a reference to mqtt; mqtt was declared earlier in main, so it outlives the session.
    Session session(mqtt);
    // The last argument is true only when standard error is a terminal.
    Control control(session, mqtt.base(), limits, stdout, stderr, ::isatty(STDERR_FILENO) != 0);
    // A nonzero result is the exit status of a failed connection and is returned as is.
    if (const int rc = control.connect())
        return rc;
    // run is empty only for watch.
    return run ? run(control, payload) : control.watch(args.count);
}
