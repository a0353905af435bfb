/*
 * Applies a JSON configuration section to a DDM dispenser and then brings the device's registers
 * into line with it. setConfig stores the section, hands the failure thresholds to the metrics,
 * and asks the device for its firmware version unless the section holds nothing but "folder".
 * writeRegisters parses that version and picks the cutter offset by firmware generation. It writes
 * the tolerances only on firmware above 0.5.2 and logs four more registers without changing them.
 * A register is written only when its read-back value differs, and a failed write is ignored.
 */
#include "dispensers/ddm/Driver.h"

#include "dispensers/ddm/SemanticVersion.h"

namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser {

std::error_code Driver::setConfig(const nlohmann::json& section) {
    config.updateFromJson(section);
    metrics.setOfflineAfterFailures(config.offlineAfterFailures());
    metrics.clearFailuresAfterConsecutiveSuccess(config.clearAfterConsecutiveSuccess());
    // A section of exactly {"folder": ...} updates the stored configuration and returns success
    // without touching the device. Any other section, a non-object included, goes on to the
    // firmware query.
    if (section.is_object() && section.size() == 1 && section.contains("folder"))
        return {};
    const auto version = getFirmwareVersion();
    if (!version)
        return version.error();
    return writeRegisters(*version);
}

std::error_code Driver::writeRegisters(const std::string& text) {
    const auto version = SemanticVersion::parse(text);
    if (!version) {
        // The registers depend on the firmware generation: better none written than the wrong ones.
        logger.log(Log::Error, "Invalid version: '%s' is not a semantic version; registers left as they are",
                   text.c_str());
        return ErrorCode::MalformedResponse;
    }

    using Device::ConfigOption;
    const auto cutter = parser.configGet(ConfigOption::CutterOffset);
    if (!cutter)
        return cutter.error();
    logger.log(Log::Info, "CutterOffset: 0x%08X", *cutter);
    // The parse of the literal always succeeds, so dereferencing it is sound. For example "1.0.9"
    // gives cutterOffset, and so does "1.1.0-rc.1", because a pre-release ranks below its release.
    // "1.1.0" or "2.0.0" gives cutterOffsetReverse.
    const uint32_t wanted =
        *version < *SemanticVersion::parse("1.1.0") ? config.cutterOffset() : config.cutterOffsetReverse();
    // configSet's result is discarded, so a rejected write still lets writeRegisters return
    // success.
    if (wanted != *cutter)
        (void)parser.configSet(ConfigOption::CutterOffset, wanted);

    // The comparison is strict, and build metadata is ignored. "0.5.2" and "0.5.2+b7" skip the
    // tolerances, while "0.5.3" writes them.
    if (*version > *SemanticVersion::parse("0.5.2")) {
        const struct {
            ConfigOption option;
            const char* line;
            uint32_t wanted;
        } tolerances[] = {
            {ConfigOption::ToleranceNegative, "ToleranceNegative: 0x%08X", config.toleranceNegative()},
            {ConfigOption::TolerancePositive, "TolerancePositive: 0x%08X", config.tolerancePositive()},
        };
        for (const auto& tolerance : tolerances) {
            const auto value = parser.configGet(tolerance.option);
            // A tolerance that cannot be read is neither logged nor written, and the call still
            // succeeds.
            if (!value)
                continue;
            logger.log(Log::Info, tolerance.line, *value);
            if (*value != tolerance.wanted)
                (void)parser.configSet(tolerance.option, tolerance.wanted);
        }
    }

    const struct {
        ConfigOption option;
        const char* line;
    } reports[] = {
        {ConfigOption::TicketLength, "TicketLength: 0x%08X"},
        {ConfigOption::SpeedFeed, "SpeedFeed: 0x%08X"},
        {ConfigOption::SpeedMain, "SpeedMain: 0x%08X"},
        {ConfigOption::CutterDelay, "CutterDelay: 0x%08X"},
    };
    // These registers are only reported; one that cannot be read is skipped silently.
    for (const auto& report : reports)
        if (const auto value = parser.configGet(report.option))
            logger.log(Log::Info, report.line, *value);
    return {};
}

} // namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser
