#include "mqtt.h"

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace nemlo::view {

namespace {

const char* const kTopics[] = {"/+/status", "/+/+/value", "/+/+/info", "/+/+/status"};

}  // namespace

void log_line(const std::string& text) {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    std::fprintf(stderr, "nemlo-view: %s\n", text.c_str());
    std::fflush(stderr);
}

void parse_broker(const std::string& text, BrokerOptions& into) {
    std::string host = text;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) throw std::runtime_error("--broker " + text + ": no ']'");
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') throw std::runtime_error("--broker " + text + ": expected [ADDRESS]:PORT");
            port = text.substr(close + 2);
        }
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        if (text.find(':') != colon) throw std::runtime_error("--broker " + text + ": an IPv6 address goes in [ ]");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty()) throw std::runtime_error("--broker " + text + ": no host");
    int number = 1883;
    if (!text.empty() &&
        (text.back() == ':' || (!port.empty() && port.find_first_not_of("0123456789") != std::string::npos))) {
        throw std::runtime_error("--broker " + text + ": the port is not a number");
    }
    if (!port.empty()) {
        if (port.size() > 5 || (number = std::stoi(port)) < 1 || number > 65535) {
            throw std::runtime_error("--broker " + text + ": the port must be 1-65535");
        }
    }
    into.host = host;
    into.port = number;
}

std::string tls_problem(const BrokerOptions& o) {
    if (o.tls_ca.empty()) return {};
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) return "cannot set up TLS";
    std::string problem;
    if (SSL_CTX_load_verify_locations(context, o.tls_ca.c_str(), nullptr) != 1) {
        problem = "--tls-ca " + o.tls_ca + ": no CA certificate loads from it";
    } else if (!o.tls_cert.empty() && SSL_CTX_use_certificate_chain_file(context, o.tls_cert.c_str()) != 1) {
        problem = "--tls-cert " + o.tls_cert + ": no certificate loads from it";
    } else if (!o.tls_key.empty() && SSL_CTX_use_PrivateKey_file(context, o.tls_key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // A key that loads but is not the certificate's fails here too.
        problem = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH
                      ? "--tls-key " + o.tls_key + " does not match --tls-cert " + o.tls_cert
                      : "--tls-key " + o.tls_key + ": no key loads from it";
    } else if (!o.tls_key.empty() && SSL_CTX_check_private_key(context) != 1) {
        problem = "--tls-key " + o.tls_key + " does not match --tls-cert " + o.tls_cert;
    }
    ERR_clear_error();
    SSL_CTX_free(context);
    return problem;
}

std::string subscriptions_text(const std::string& prefix) {
    std::string out;
    for (const char* t : kTopics) out += (out.empty() ? "" : ", ") + prefix + t;
    return out;
}

BrokerLink::BrokerLink(BrokerOptions options, Server& server) : options_(std::move(options)), server_(server) {
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
    mosq_ = mosquitto_new(nullptr, true, this);
    if (mosq_ == nullptr) throw std::runtime_error("cannot make an MQTT client");
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_disconnect_callback_set(mosq_, on_disconnect);
    mosquitto_message_callback_set(mosq_, on_message);
    mosquitto_reconnect_delay_set(mosq_, 1, 8, true);
    int rc = MOSQ_ERR_SUCCESS;
    if (!options_.username.empty()) {
        rc = mosquitto_username_pw_set(mosq_, options_.username.c_str(),
                                       options_.has_password ? options_.password.c_str() : nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS && !options_.tls_ca.empty()) {
        rc = mosquitto_tls_set(mosq_, options_.tls_ca.c_str(), nullptr,
                               options_.tls_cert.empty() ? nullptr : options_.tls_cert.c_str(),
                               options_.tls_key.empty() ? nullptr : options_.tls_key.c_str(), nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(mosq_);
        throw std::runtime_error("broker " + name() + ": " + mosquitto_strerror(rc));
    }
}

BrokerLink::~BrokerLink() {
    if (started_) {
        // The disconnect asks the loop to end and wakes it, also from its wait
        // before a reconnect; cancelling the thread instead could leave it in
        // the middle of a callback, holding a lock or a packet.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
    }
    mosquitto_destroy(mosq_);
}

void BrokerLink::start() {
    server_.post_broker(name(), false);
    // Connects in the loop's thread, and again after every loss.
    const int rc = mosquitto_connect_async(mosq_, options_.host.c_str(), options_.port, options_.keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) log_line("broker " + name() + ": " + mosquitto_strerror(rc) + "; trying again");
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) throw std::runtime_error("cannot start the MQTT thread");
    started_ = true;
}

void BrokerLink::on_connect(mosquitto* m, void* self, int rc) {
    auto* link = static_cast<BrokerLink*>(self);
    if (rc != 0) {
        if (!link->said_refused_) log_line("broker " + link->name() + " refused: " + mosquitto_connack_string(rc));
        link->said_refused_ = true;
        return;
    }
    link->said_refused_ = false;
    for (const char* t : kTopics) mosquitto_subscribe(m, nullptr, (link->options_.topic_prefix + t).c_str(), 1);
    log_line("connected to " + link->name());
    link->server_.post_broker(link->name(), true);
}

void BrokerLink::on_disconnect(mosquitto*, void* self, int rc) {
    auto* link = static_cast<BrokerLink*>(self);
    if (rc != 0) log_line("lost " + link->name() + "; connecting again");
    link->server_.post_broker(link->name(), false);
}

void BrokerLink::on_message(mosquitto*, void* self, const mosquitto_message* m) {
    auto* link = static_cast<BrokerLink*>(self);
    link->server_.post(m->topic,
                       std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)));
}

}  // namespace nemlo::view
