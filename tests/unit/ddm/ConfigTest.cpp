/*
 * Checks that a default Config serializes to exactly the expected JSON section and that its typed
 * accessors return the same values. It also checks that updateFromJson merges a partial section
 * into the defaults, which the accessors then reflect.
 */
#include "dispensers/ddm/Config.h"

#include <gtest/gtest.h>

using DdmHoptSchuler::ParkingTicketDispenser::Antena;
using zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser::Config;

TEST(DdmConfig, DefaultsFormTheDocumentedSection) {
    const Config config;
    const auto doc = config.toJson();
    const nlohmann::json expected = {
        {"ccsid", 813},
        {"folder", 1},
        {"metrics", {{"clearAfterConsecutiveSuccess", 2}, {"offlineAfterFailures", 5}}},
        {"qrEcc", "low"},
        {"reel1", {{"cutOffset", 65500}, {"cutOffsetReverse", 22000}, {"cutOffsetType", "blackMarkTop"}}},
        {"reel2", {{"cutOffset", 0}, {"cutOffsetType", "blackMarkTop"}}},
        {"rfid",
         {{"external", {{"delayMs", 500}, {"port", 1974}}},
          {"internal", {{"port", 1973}}},
          {"maintenanceClients", ""},
          {"samOwner", "internal"}}},
        {"thermalTime", 6},
        {"toleranceNegative", 10000},
        {"tolerancePositive", 30000},
    };
    // A whole-document comparison: a default that is added, renamed or changed fails here, and the
    // dump shows what was produced.
    EXPECT_EQ(doc, expected) << doc.dump();
    EXPECT_EQ(config.rfidInternalPort(), 1973);
    EXPECT_EQ(config.rfidExternalPort(), 1974);
    EXPECT_EQ(config.detectionDelay(), std::chrono::milliseconds(500));
    EXPECT_EQ(config.samOwner(), Antena::Internal);
    EXPECT_EQ(config.maintenanceClients(), "");
    // 65500 and 22000 are the two cutter values that DriverConfigTest expects to be written,
    // depending on the firmware version.
    EXPECT_EQ(config.cutterOffset(), 65500u);
    EXPECT_EQ(config.cutterOffsetReverse(), 22000u);
    EXPECT_EQ(config.offlineAfterFailures(), 5u);
    EXPECT_EQ(config.clearAfterConsecutiveSuccess(), 2u);
}

TEST(DdmConfig, UpdatesAreReadThroughTheAccessors) {
    struct Case {
        nlohmann::json update;
        Antena owner;
        uint16_t internalPort;
    };
    // samOwner is matched case-sensitively, so "EXTERNAL" keeps the Internal default. A port given
    // as the string "2000" is accepted. 70000 is kept modulo 2^16: 70000 − 65536 = 4464.
    const Case cases[] = {
        {{{"rfid", {{"samOwner", "external"}}}}, Antena::External, 1973},
        {{{"rfid", {{"samOwner", "EXTERNAL"}}}}, Antena::Internal, 1973},
        {{{"rfid", {{"internal", {{"port", 2000}}}}}}, Antena::Internal, 2000},
        {{{"rfid", {{"internal", {{"port", "2000"}}}}}}, Antena::Internal, 2000},
        {{{"rfid", {{"internal", {{"port", 70000}}}}}}, Antena::Internal, static_cast<uint16_t>(70000)},
    };
    for (const auto& c : cases) {
        // A fresh Config for each case, so earlier updates cannot carry over into later ones.
        Config config;
        config.updateFromJson(c.update);
        EXPECT_EQ(config.samOwner(), c.owner) << c.update.dump();
        EXPECT_EQ(config.rfidInternalPort(), c.internalPort) << c.update.dump();
    }
}
