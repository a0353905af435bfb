/*
 * Exercises the server's firmware upload. A client sends a .tar.gz over its own connection, and
 * the server stores it in a directory of its own under the work path. The server then lists the
 * archive and extracts it through the recording runner, and answers under tag 2. SetUp primes the
 * runner with a listing whose members stay under ./, so extraction runs unless a test changes that
 * output, the runner's status or the upload itself. The last two tests drive ZModemReceiver alone,
 * over a socket pair and through its name check.
 */
#include "LogCapture.h"
#include "NfcClient.h"
#include "ServerFixture.h"

#include "nfc/ZModemReceiver.h"

#include "WaitFor.h"

#include <gmock/gmock.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using testing::HasSubstr;

namespace {

// lrzsz's sz sends files over the client's own connection, as a field engineer's tool would.
class UpdateFirmwareTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // Every tar call gets back this listing: one directory and one regular file, both under
        // ./.
        runner.setOutput("drwxr-xr-x 0/0 0 2026-01-01 00:00 \"./\"\n"
                         "-rw-r--r-- 0/0 3 2026-01-01 00:00 \"./opt/corvane/update.bin\"\n");
        server = makeServer(Antena::Internal, false);
        ASSERT_TRUE(server->start());
        client = std::make_unique<corvane::test::NfcClient>(server->port());
        ASSERT_TRUE(client->connected());
    }
    void TearDown() override {
        client->link().client().close();
        server->stop();
    }

    // Writes size bytes of the pattern i * 31 cut to a char, which repeats every 256 bytes. Each
    // call rewrites the same name under upload/.
    std::filesystem::path file(const std::string& name, std::size_t size) {
        const auto path = work.path() / "upload" / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i)
            out.put(static_cast<char>(i * 31));
        return path;
    }

    std::unique_ptr<Engine> server;
    std::unique_ptr<corvane::test::NfcClient> client;
};

} // namespace

TEST_F(UpdateFirmwareTest, ABareUploadOfATarGzIsExtractedWithAnArgumentVector) {
    LogCapture capture;
    const auto upload = file("update.tar.gz", 50000);
    // This is sz's exit status; 0 means the whole file went through.
    ASSERT_EQ(client->sendWithZModem(upload), 0);
    auto answer = client->responseAfterUpload();
    EXPECT_EQ(answer.popInt(2), 0);
    // With no command frame before the upload, tag 17 comes back as 1, matching autoreboot=1 in
    // the log.
    EXPECT_EQ(answer.popInt(17), 1);
    const auto calls = runner.recorded();
    ASSERT_EQ(calls.size(), 2u); // listed, then extracted
    ASSERT_EQ(calls[1].size(), 5u);
    EXPECT_EQ(calls[1][0], "/bin/tar");
    EXPECT_EQ(calls[1][1], "-xzvf");
    // The first tar call's last argument is this same path, so the listing and the extraction read
    // the same stored file.
    const std::filesystem::path stored = calls[1][2];
    EXPECT_EQ(stored.filename(), "update.tar.gz");
    EXPECT_EQ(stored.parent_path().parent_path(), work.path()); // its own private directory
    EXPECT_EQ(calls[1][3], "-C");
    EXPECT_EQ(calls[1][4], (work.path() / "root").string());
    EXPECT_EQ(calls[0].front(), "/bin/tar");
    EXPECT_EQ(calls[0].back(), stored.string());
    // Minutes, not the runner's default seconds: a large update on slow flash must not be cut short.
    for (const auto limit : runner.recordedLimits())
        EXPECT_GE(limit, std::chrono::minutes(5));
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(stored); })); // removed after the update
    EXPECT_TRUE(waitFor([&] { return countSent({0x33}) == 1; }));           // automatic reset
    const auto text = capture.text();
    EXPECT_THAT(text, HasSubstr("Received command : UpdateFirmware (timeout=10 sec, autoreboot=1)"));
    EXPECT_THAT(text, HasSubstr("Executing: '/bin/tar -xzvf "));
}

TEST_F(UpdateFirmwareTest, TheCommandFrameThenTheUploadWithoutReset) {
    LogCapture capture;
    // Tag 16 carries 30000, logged as 30 sec, and tag 17 set to 0 turns off the reset. The frame
    // goes out with transmit() alone because the answer only comes after the upload.
    Message request = command(7);
    request.pushInt(16, 4, 30000);
    request.pushInt(17, 1, 0);
    ASSERT_TRUE(client->link().transmit(request));
    ASSERT_EQ(client->sendWithZModem(file("update.tar.gz", 3000)), 0);
    auto answer = client->responseAfterUpload();
    EXPECT_EQ(answer.popInt(2), 0);
    EXPECT_EQ(runner.recorded().size(), 2u);
    EXPECT_EQ(countSent({0x33}), 0u);
    EXPECT_THAT(capture.text(), HasSubstr("UpdateFirmware (timeout=30 sec, autoreboot=0)"));
}

TEST_F(UpdateFirmwareTest, RefusesWhatIsNotATarGz) {
    // A .zip name gets result 7 and never reaches tar.
    ASSERT_EQ(client->sendWithZModem(file("update.zip", 1000)), 0);
    EXPECT_EQ(client->responseAfterUpload().popInt(2), 7);
    EXPECT_TRUE(runner.recorded().empty());
}

TEST_F(UpdateFirmwareTest, RefusesAnUploadLargerThanItsLimit) {
    // 400000 bytes is twice the fixture's maxUploadBytes of 200000, so the answer is 6 and nothing
    // is run.
    client->sendWithZModem(file("update.tar.gz", 400000)); // sz may see the transfer cut short
    EXPECT_EQ(client->responseAfterUpload().popInt(2), 6);
    EXPECT_TRUE(runner.recorded().empty());
}

TEST_F(UpdateFirmwareTest, AFailingTarIsReported) {
    // Status 2 makes the listing fail, so extraction never starts and the answer is 7.
    runner.status = 2;
    ASSERT_EQ(client->sendWithZModem(file("update.tar.gz", 1000)), 0);
    EXPECT_EQ(client->responseAfterUpload().popInt(2), 7);
    EXPECT_EQ(runner.recorded().size(), 1u); // the listing failed: nothing extracted
}

// Each listing names one member that must not be unpacked into the extraction root.
TEST_F(UpdateFirmwareTest, AnArchiveWithAnEscapingMemberIsNotUnpacked) {
    // The listings cover a parent-directory path, an absolute path, a symbolic link, a device node
    // and an empty listing, which names no member and is refused the same way.
    const char* listings[] = {
        "-rw-r--r-- 0/0 3 2026-01-01 00:00 \"../etc/cron.d/job\"\n",
        "-rw-r--r-- 0/0 3 2026-01-01 00:00 \"/root/.ssh/authorized_keys\"\n",
        "lrwxrwxrwx 0/0 0 2026-01-01 00:00 \"./etc\" -> \"/etc\"\n",
        "crw-r--r-- 0/0 1,3 2026-01-01 00:00 \"./dev/null\"\n",
        "",
    };
    for (const char* listing : listings) {
        SCOPED_TRACE(listing);
        LogCapture capture;
        runner.setOutput(listing);
        const auto before = runner.recorded().size();
        ASSERT_EQ(client->sendWithZModem(file("update.tar.gz", 1000)), 0);
        EXPECT_EQ(client->responseAfterUpload().popInt(2), 7);
        EXPECT_EQ(runner.recorded().size(), before + 1); // listed only
        EXPECT_THAT(capture.text(), HasSubstr("ERROR: Refusing update file"));
    }
}

TEST_F(UpdateFirmwareTest, AClientNotOnTheMaintenanceListCannotUpload) {
    // An empty AddressList admits no client. The server is rebuilt because tune only changes
    // servers made after it is set.
    tune = [](Engine::Options& options) { options.maintenanceClients = AddressList(); };
    server->stop();
    server = makeServer(Antena::Internal, false);
    ASSERT_TRUE(server->start());
    client = std::make_unique<corvane::test::NfcClient>(server->port());
    LogCapture capture;
    ASSERT_TRUE(client->link().transmit(command(7)));
    Message answer;
    ASSERT_TRUE(client->link().receive(answer, 5000));
    // The request is refused before any upload: result 3, no runner call, and the extraction root
    // is never created.
    EXPECT_EQ(answer.popInt(2), 3);
    EXPECT_TRUE(runner.recorded().empty());
    EXPECT_FALSE(std::filesystem::exists(work.path() / "root"));
    EXPECT_THAT(capture.text(), HasSubstr("UpdateFirmware refused: client 127.0.0.1"));
}

TEST_F(UpdateFirmwareTest, AnUploadThatFallsSilentEnds) {
    // A 300 ms idle limit ends the wait long before the time the command frame asks for.
    tune = [](Engine::Options& options) { options.uploadIdleLimit = std::chrono::milliseconds(300); };
    server->stop();
    server = makeServer(Antena::Internal, false);
    ASSERT_TRUE(server->start());
    client = std::make_unique<corvane::test::NfcClient>(server->port());
    Message request = command(7);
    request.pushInt(16, 4, 600000); // ten minutes, and then nothing is sent
    ASSERT_TRUE(client->link().transmit(request));
    EXPECT_EQ(client->responseAfterUpload().popInt(2), 6);
}

TEST_F(UpdateFirmwareTest, ANewcomerTakesOverALongUpload) {
    Message request = command(7);
    request.pushInt(16, 4, 600000);
    ASSERT_TRUE(client->link().transmit(request));
    // While the first client's upload is waiting, a newcomer must be answered within three
    // seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // rz waits for its sender
    corvane::test::NfcClient newcomer(server->port());
    ASSERT_TRUE(newcomer.connected());
    EXPECT_EQ(newcomer.call(command(9), 3000).popInt(2), 0);
}

TEST_F(UpdateFirmwareTest, ASenderThatGivesUpIsNoFile) {
    // The command, then the end of the client's output: rz sees its input end and fails.
    ASSERT_TRUE(client->link().transmit(command(7)));
    ::shutdown(client->link().client().getNative(), SHUT_WR);
    EXPECT_EQ(client->responseAfterUpload().popInt(2), 6);
    EXPECT_TRUE(runner.recorded().empty());
}

TEST(ZModemReceiverTest, GivesUpAtItsTimeout) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    corvane::test::WorkDir work;
    std::vector<std::string> files;
    {
        // The receiver is destroyed before the work directory is checked, which is what leaves
        // that directory empty.
        ZModemReceiver receiver{TCPClient(fds[0])};
        receiver.setStoreDirectory(work.path());
        // The other end of the socket pair stays silent, and receive() gives up after its 1-second
        // limit.
        EXPECT_FALSE(receiver.receive(files, 1)); // the peer never sends
        EXPECT_TRUE(std::filesystem::is_directory(receiver.directory()));
    }
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(std::filesystem::is_empty(work.path())); // its directory went with it
    close(fds[0]);
    close(fds[1]);
}

TEST(ZModemReceiverTest, AcceptsOnlyPlainFileNames) {
    struct Case {
        const char* name;
        bool safe;
    };
    // Refused are the empty name, any name containing "..", any slash, a leading dash and a line
    // break; a space is allowed.
    const Case cases[] = {{"update.tar.gz", true},     {"a b.tar.gz", true},  {"", false},
                          {"../update.tar.gz", false}, {"..", false},         {"x/y.tar.gz", false},
                          {"/etc/passwd", false},      {"-rf.tar.gz", false}, {"a..b", false},
                          {"line\nbreak", false}};
    for (const auto& c : cases)
        EXPECT_EQ(ZModemReceiver::isSafeName(c.name), c.safe) << c.name;
}
