// One broker connection: libmosquitto's own thread connects (again and
// again, with a back-off, while the program runs), subscribes to the
// gateways' topics and hands every message to the server.
#pragma once

#include <string>

#include "server.h"

struct mosquitto;
struct mosquitto_message;

namespace nemlo::view {

struct BrokerOptions {
    std::string host;
    int port = 1883;
    std::string topic_prefix = "nemlo";
    std::string username;
    std::string password;  // read from a file; never logged
    bool has_password = false;
    std::string tls_ca;
    std::string tls_cert;
    std::string tls_key;
    int keepalive_s = 30;
};

// "HOST:PORT", "HOST" (port 1883) or "[V6ADDR]:PORT"; throws
// std::runtime_error for anything else.
void parse_broker(const std::string& text, BrokerOptions& into);

// What is wrong with the TLS files (the CA certificates do not load, the
// client certificate or key does not, or they do not match), or "".
std::string tls_problem(const BrokerOptions& options);

// The topics subscribed to under PREFIX.
std::string subscriptions_text(const std::string& prefix);

class BrokerLink {
public:
    // Throws std::runtime_error when the client cannot be set up (TLS files, ...).
    BrokerLink(BrokerOptions options, Server& server);
    ~BrokerLink();
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    void start();
    std::string name() const { return options_.host + ":" + std::to_string(options_.port); }

private:
    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_message(mosquitto*, void* self, const mosquitto_message* m);

    BrokerOptions options_;
    Server& server_;
    mosquitto* mosq_ = nullptr;
    bool started_ = false;
    bool said_refused_ = false;
};

// One line on stderr: "nemlo-view: TEXT".
void log_line(const std::string& text);

}  // namespace nemlo::view
