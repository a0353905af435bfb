/*
 * Builds the dispenser's Status from a sensor query and a device-status query. It keeps the last
 * answer and the last feeder state in the shared statusMemory, guarded by its mutex. A feeder
 * going from Empty or Moving to ReelLoaded clears the metrics. Emptiness comes from the metrics'
 * empty mark, which print() also sets on LastTicket or NoPaper.
 */
#include "dispensers/ddm/Driver.h"

#include <chrono>

namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser {

tl::expected<Status, std::error_code> Driver::getStatus() {
    // A tag in the field and a link heard from within the last second: the NFC traffic has the
    // device, and the last status stands. Without one the device is asked: a made-up (inactive)
    // status would make the engine re-create the driver.
    if (parser.getHasCard() &&
        std::chrono::steady_clock::now() - transport.getLastReceptionTime() <= std::chrono::seconds(1)) {
        std::lock_guard lock(statusMemory->mutex);
        if (statusMemory->previous)
            return *statusMemory->previous;
    }

    // A failed sensor query is reported as CommandNotSupported, whatever error it gave.
    const auto sensors = parser.getDeviceSensors();
    if (!sensors)
        return tl::unexpected(make_error_code(ErrorCode::CommandNotSupported));
    const auto device = parser.getDeviceStatus();
    if (!device) {
        // Only the device's NotSupported status is translated; any other error passes through
        // unchanged.
        if (device.error() == make_error_code(Device::Status::NotSupported))
            return tl::unexpected(make_error_code(ErrorCode::CommandNotSupported));
        return tl::unexpected(device.error());
    }

    const auto path = device->path;
    const auto feeder = device->feeder;
    std::lock_guard lock(statusMemory->mutex);
    // On the first query nothing is stored, so the current feeder stands in for the previous one
    // and no clear happens. For example, Empty then ReelLoaded clears the metrics, but ReelLoaded
    // then ReelLoaded does not.
    const auto previousFeeder = statusMemory->previousFeeder.value_or(feeder);
    if (feeder == Device::FeederStatus::ReelLoaded &&
        (previousFeeder == Device::FeederStatus::Empty || previousFeeder == Device::FeederStatus::Moving)) {
        logger.log(Log::Info, "Reel loaded, clearing metrics...");
        metrics.clear();
    }
    statusMemory->previousFeeder = feeder;

    const bool parked = feeder == Device::FeederStatus::Parked || path == Device::MainPathStatus::Parked;
    const bool jammed = feeder == Device::FeederStatus::Jam || path == Device::MainPathStatus::Jam;
    bool empty = false;
    // When the feeder is not Empty the mark is read back from the metrics. An emptiness noted
    // earlier, here or by print(), therefore keeps showing until the metrics drop it.
    if (feeder == Device::FeederStatus::Empty) {
        metrics.markEmpty();
        empty = true;
    } else {
        empty = metrics.getMarkedEmpty();
    }

    Status status;
    status.setIsParked(parked);
    status.setIsJammed(jammed);
    status.setIsActive(true);
    // The second reel is always reported without paper, and only one reel level is given.
    status.setSensors({
        {Status::PathSensor1, sensors->front_inside},
        {Status::PathSensor2, sensors->inside_main},
        {Status::PathSensor3, sensors->main_rear_after_reel},
        {Status::Reel2Paper, false},
        {Status::Reel1Paper, !empty},
    });
    status.setReelLevels({empty ? Status::Empty : Status::Normal});
    // Stored so that the NFC branch above can return it while a tag holds the device.
    statusMemory->previous = status;
    return status;
}

} // namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser
