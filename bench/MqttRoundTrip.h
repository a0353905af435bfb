#pragma once

// What the MQTT benchmarks share: percentiles, a request/response round trip on a consuming client, and
// a plain echo client that gives the broker's own round trip to compare with.

#include <mqtt/async_client.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

struct Stats {
    double p50;
    double p99;
};

inline Stats percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))];
    };
    return {at(0.50), at(0.99)};
}

inline mqtt::connect_options loginOptions(const std::string& user, const std::string& password) {
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    opts.set_user_name(user);
    opts.set_password(password);
    return opts;
}

// Publishes the request and waits for the message on responseTopic (other messages are skipped);
// returns the time in ms, and the response through *payload when asked.
inline double roundTrip(mqtt::async_client& client, const std::string& requestTopic,
                        const std::string& responseTopic, const std::string& request = "",
                        std::string* payload = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    client.publish(requestTopic, request, 0, false);
    while (true) {
        auto message = client.try_consume_message_for(std::chrono::seconds(30));
        if (!message)
            throw std::runtime_error("no response to " + requestTopic);
        if (message->get_topic() == responseTopic) {
            if (payload)
                *payload = message->to_string();
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        }
    }
}

// The plain second client: answers every "echo/request/<id>" at once on "echo/response/<id>".
class Echo : public mqtt::callback {
public:
    Echo(const std::string& url, const mqtt::connect_options& options) : mClient(url, "bench-echo") {
        mClient.set_callback(*this);
        mClient.connect(options)->wait();
        mClient.subscribe("echo/request/+", 0)->wait();
    }
    ~Echo() override {
        mClient.disconnect()->wait();
        mClient.disable_callbacks();
    }
    void message_arrived(mqtt::const_message_ptr message) override {
        const std::string id = message->get_topic().substr(std::string("echo/request/").size());
        mClient.publish("echo/response/" + id, message->to_string(), 0, false);
    }

private:
    mqtt::async_client mClient;
};

} // namespace bench
