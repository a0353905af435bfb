// What a printer (or a noisy line) sends back on the ELX link, read by the poll / wait / command exchange
// over one end of a socket pair. The first input byte picks the exchange and the link's limits, the rest
// is everything the other end ever says; after it the line is closed, so every exchange ends at once.
// A reply handed out keeps its fields within the record, and the link only ever sends well-formed
// frames and polls, never more polls than it is allowed.
#include "PeerLine.h"
#include "dispensers/eltra/Elx.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

std::vector<int> gEvents;

void onEvent(int event) {
    gEvents.push_back(event);
}

FILE* gDevNull = nullptr;

enum class Exchange { Poll, Wait, Command };

bool allZero(const char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

void checkReply(const elx_reply* reply, Exchange exchange, int maxPolls) {
    check(reply->error >= 0 && reply->error <= 2);
    check(reply->data_len <= ELX_MAX_DATA);
    // Callers read the data as NUL-terminated text.
    check(allZero(reply->data + reply->data_len, ELX_DATA_SIZE - reply->data_len));
    check(reply->lrc >= 0 && reply->lrc <= 0xFFFF);

    if (reply->error == 2) {
        // A command that was not acknowledged gets an empty record.
        check(exchange == Exchange::Command);
        check(reply->type == 0 && reply->data_len == 0 && reply->lrc == 0);
        check(reply->cmd == 0 && reply->addr == 0 && allZero(reply->code, sizeof reply->code));
        check(gEvents.empty());
        return;
    }
    if (reply->type == ELX_DLE) {
        check(reply->data_len == 0 && reply->lrc == 0);
        check(reply->cmd == 0 && reply->addr == 0 && allZero(reply->code, sizeof reply->code));
        // Only running out of polls hands out a DLE answer from a wait.
        check(exchange == Exchange::Poll ? reply->error == 0 : reply->error == 1);
        if (exchange != Exchange::Poll) {
            check(gEvents.size() == static_cast<std::size_t>(maxPolls) + 1 && gEvents.back() == -2);
            for (std::size_t i = 0; i + 1 < gEvents.size(); ++i)
                check(gEvents[i] == ELX_DLE);
        }
        return;
    }
    check(reply->type == ELX_STX);
    check(reply->error == 0);
    if (exchange != Exchange::Poll) {
        check(!gEvents.empty() && gEvents.size() <= static_cast<std::size_t>(maxPolls));
        check(gEvents.back() == ELX_STX);
    }
}

// Everything the link wrote: an optional command frame, then polls.
void checkSent(const std::vector<unsigned char>& sent, Exchange exchange, unsigned char address,
               const elx_cmd& cmd, int maxPolls) {
    std::size_t pos = 0;
    if (exchange == Exchange::Command) {
        const std::size_t frameSize = 8 + static_cast<std::size_t>(cmd.data_len);
        check(sent.size() >= frameSize);
        check(sent[0] == ELX_DC2 && sent[1] == ELX_STX);
        check(sent[2] == (address != 0 ? address : ELX_DEFAULT_ADDRESS));
        check(sent[3] == static_cast<unsigned char>(cmd.cmd));
        const std::size_t etx = 4 + static_cast<std::size_t>(cmd.data_len);
        check(sent[etx] == ELX_ETX && sent[etx + 3] == ELX_EOT);
        unsigned char lrc = 0;
        for (std::size_t i = 0; i <= etx; ++i)
            lrc ^= sent[i];
        check(sent[etx + 1] == 0x30 + (lrc >> 4) && sent[etx + 2] == 0x30 + (lrc & 0x0F));
        pos = frameSize;
    }
    const std::size_t pollSize = address != 0 ? 3 : 2;
    check((sent.size() - pos) % pollSize == 0);
    const std::size_t polls = (sent.size() - pos) / pollSize;
    check(polls <= static_cast<std::size_t>(exchange == Exchange::Poll ? 1 : maxPolls));
    for (; pos < sent.size(); pos += pollSize) {
        check(sent[pos] == ELX_DC2 && sent[pos + 1] == ELX_ENQ);
        if (address != 0)
            check(sent[pos + 2] == address);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // Control byte: bits 0-1 exchange, 2-4 polls - 1, 5 addressed, 6 command with data, 7 debug log.
    const uint8_t control = data[0];
    const Exchange exchange = (control & 3) == 0   ? Exchange::Poll
                              : (control & 3) == 1 ? Exchange::Wait
                                                   : Exchange::Command;
    const int maxPolls = 1 + ((control >> 2) & 7);
    const unsigned char address = (control & 0x20) != 0 ? 'C' : 0;
    static const char layout[] = "1020145001001\n";
    const elx_cmd cmd =
        (control & 0x40) != 0 ? elx_cmd{'L', layout, sizeof layout - 1} : elx_cmd{'?', nullptr, 0};

    // The first byte chose the exchange; the rest is what the printer sends.
    PeerLine line;
    if (!line.open(data + 1, size - 1))
        return 0;

    elx_conf conf;
    init_conf(&conf, 0);
    conf.fd = line.near();
    conf.address = static_cast<char>(address);
    conf.max_polls = maxPolls;
    // The peer's answers are all queued already: no pause between polls, and a short byte wait that
    // only a closed line could reach.
    conf.poll_interval_ms = 0;
    conf.read_timeout = {0, 5000};
    conf.max_retries = 3;
    if ((control & 0x80) != 0) {
        if (gDevNull == nullptr)
            gDevNull = std::fopen("/dev/null", "w");
        conf.debug = 1;
        conf.log = gDevNull;
    }

    gEvents.clear();
    elx_reply* out = reinterpret_cast<elx_reply*>(&gEvents); // any non-null value, overwritten
    elx_reply* reply = nullptr;
    switch (exchange) {
    case Exchange::Poll:
        reply = poll_dev(&conf, &out);
        break;
    case Exchange::Wait:
        reply = wait_reply(&conf, &out, onEvent);
        break;
    case Exchange::Command:
        reply = send_cmd_and_wait_reply(&cmd, &conf, &out, onEvent);
        break;
    }
    check(out == reply);
    if (reply != nullptr) {
        checkReply(reply, exchange, maxPolls);
    } else if (exchange != Exchange::Poll) {
        // A wait that ends with nothing says so to its callback.
        check(!gEvents.empty() && gEvents.back() == -1);
    }
    for (std::size_t i = 0; i + 1 < gEvents.size(); ++i)
        check(gEvents[i] == ELX_DLE);
    release_reply(&reply);
    check(reply == nullptr);

    std::vector<unsigned char> sent;
    fcntl(line.far(), F_SETFL, O_NONBLOCK);
    unsigned char chunk[256];
    for (ssize_t n; (n = read(line.far(), chunk, sizeof chunk)) > 0;)
        sent.insert(sent.end(), chunk, chunk + n);
    checkSent(sent, exchange, address, cmd, maxPolls);

    conf.log = nullptr;
    close(line.near());
    close(line.far());
    return 0;
}
