// nemlo-gateway: publishes a host's sensors to an MQTT broker.
//
//   nemlo-gateway --config FILE [--host-name NAME] [--check-config]
//
// Exit status: 0 stopped by SIGTERM or SIGINT (or --check-config passed),
// 1 the gateway could not run (the queue could not be opened, ...) or one of
// its threads failed (the streams stopped and "offline" published first),
// 2 bad usage or a refused configuration. Stderr carries one line per event.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "config.h"
#include "durable_queue.h"
#include "help_format.h"
#include "home_assistant.h"
#include "intake.h"
#include "log.h"
#include "nemlo_project_version.h"
#include "output.h"
#include "publisher.h"
#include "scheduler.h"
#include "sqlite_heap.h"
#include "tools_api/version.h"
#include "worker.h"

namespace gw = nemlo::gateway;

namespace {

constexpr auto kDrainTimeout = std::chrono::seconds(5);
// A worker stops its streams and reads what is left on its line; one whose
// sensor never goes quiet is killed after this.
constexpr auto kWorkerStopTimeout = std::chrono::seconds(10);
constexpr auto kCommitWindow = std::chrono::milliseconds(15);

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

// "HOST:PORT", or the list of them.
std::string brokers(const gw::BrokerSpec& b) {
    std::string out;
    for (const gw::BrokerNode& n : b.nodes) out += (out.empty() ? "" : ", ") + n.host + ":" + std::to_string(n.port);
    return out.empty() ? b.host + ":" + std::to_string(b.port) : out;
}

// The configuration, or the exit status 2 after saying why.
std::optional<gw::Config> read(const std::string& file) {
    gw::ConfigResult result = gw::load_config(file);
    if (auto* error = std::get_if<gw::ConfigError>(&result)) {
        gw::log_line(error->text());
        return std::nullopt;
    }
    return std::get<gw::Config>(std::move(result));
}

void serve_signals(gw::Workers& workers, gw::Output& outputs, gw::DurableQueue& queue, gw::Config& current,
                   const std::string& file, int signal_fd, const std::atomic<bool>& failed);

int serve(const gw::Config& initial, const std::string& file, const std::string& host, int signal_fd) {
    std::unique_ptr<gw::DurableQueue> queue;
    try {
        queue = std::make_unique<gw::DurableQueue>(initial.queue.path, initial.queue.max_values);
        queue->set_byte_bounds(initial.queue.max_bytes, initial.queue.min_free_bytes);
    } catch (const std::exception& e) {
        gw::log_line(e.what());
        return 1;
    }
    // A thread that fails for good stops the gateway as SIGTERM does, and
    // the exit status says it failed.
    std::atomic<bool> failed{false};
    // For tests of that: the thread named here throws once a value was
    // acknowledged ("pump", "network", or "main").
    const char* inject = std::getenv("NEMLO_GATEWAY_INJECT_FAULT");
    const std::string inject_fault = inject ? inject : "";
    gw::PublisherOptions options;
    options.broker = initial.broker;
    options.max_values_per_s = initial.broker.max_values_per_s;
    options.topics = {initial.broker.topic_prefix, host};
    options.inject_fault = inject_fault;
    options.on_fatal = [&failed](const std::string&) {
        failed = true;
        ::kill(::getpid(), SIGTERM);
    };
    std::unique_ptr<gw::Publisher> publisher;
    try {
        publisher = std::make_unique<gw::Publisher>(*queue, options);
    } catch (const std::exception& e) {
        gw::log_line(e.what());
        return 1;
    }
    // The outputs: the MQTT publisher, and Home Assistant's discovery
    // records through it when configured.
    gw::Outputs outputs;
    outputs.add(*publisher);
    std::unique_ptr<gw::HomeAssistantDiscovery> discovery;
    if (initial.home_assistant.discovery) {
        discovery = std::make_unique<gw::HomeAssistantDiscovery>(
            initial.home_assistant.prefix, options.topics, initial.queue.path + ".homeassistant",
            [&publisher](const std::string& topic, const std::string& payload) { publisher->retain(topic, payload); });
        outputs.add(*discovery);
    }
    // Every round's readings are committed to the queue, in one transaction,
    // before the outputs hear of them; the queue's losses are added up
    // beside it.
    // A commit takes what the workers sent within kCommitWindow, so the
    // disk sees one page write for many values (each waits at most that
    // much more before it is published).
    gw::Intake::Options intake_options;
    intake_options.window = kCommitWindow;
    gw::Intake intake(
        *queue, [&](const std::vector<gw::QueuedValue>& values) { outputs.readings(values); }, intake_options);
    gw::QueueHealthMonitor health(*queue, [&](const gw::QueueHealth& h) { outputs.queue_health(h); });
    gw::Workers::Sinks sinks;
    sinks.reading = [&](const std::string& sensor, const std::string& time, std::uint16_t value) {
        intake.reading(sensor, time, value);
    };
    sinks.event = [&](gw::SensorEvent e) { outputs.event(e); };
    sinks.round = [&] {
        intake.round();
        if (inject_fault == "main" && publisher->counters().acknowledged > 0) {
            throw std::runtime_error("injected fault");
        }
        health.check();
    };
    gw::Workers workers("/proc/self/exe", std::move(sinks));
    workers.set_due([&] { return intake.due(); });
    gw::log_line("publishing " + std::to_string(initial.sensors.size()) + " sensors as " + options.topics.prefix + "/" +
                 host + " to " + brokers(initial.broker) + ", " + std::to_string(queue->size()) +
                 " values queued from before");
    outputs.start();
    outputs.sensors(initial.sensors);

    gw::Config current = initial;
    try {
        workers.apply(initial.sensors);
        serve_signals(workers, outputs, *queue, current, file, signal_fd, failed);
    } catch (const std::exception& e) {
        gw::log_line(std::string("the gateway's main thread failed: ") + e.what() + "; stopping");
        failed = true;
    } catch (...) {
        gw::log_line("the gateway's main thread failed; stopping");
        failed = true;
    }
    workers.stop(kWorkerStopTimeout);
    try {
        intake.flush();
    } catch (const std::exception& e) {
        gw::log_line(std::string("while storing the last values: ") + e.what());
    }
    // The last totals go out before "offline".
    health.finish();
    if (discovery) discovery->stop(kDrainTimeout);
    const std::uint64_t left = publisher->finish(kDrainTimeout);
    gw::log_line("stopped; " + std::to_string(left) + " values wait in the queue for the next start; " +
                 std::to_string(intake.readings()) + " values taken in " + std::to_string(intake.commits()) +
                 " commits");
    return failed ? 1 : 0;
}

// Serves the workers and the signals until SIGTERM or SIGINT (or a failed
// thread's SIGTERM), reloading the sensors on SIGHUP.
void serve_signals(gw::Workers& workers, gw::Output& outputs, gw::DurableQueue& queue, gw::Config& current,
                   const std::string& file, int signal_fd, const std::atomic<bool>& failed) {
    for (;;) {
        const int signal_number = workers.wait(signal_fd);
        if (signal_number == 0) continue;
        if (signal_number != SIGHUP) {
            gw::log_line(failed ? std::string("stopping: a publisher thread failed")
                                : std::string("stopping on ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
            return;
        }
        std::optional<gw::Config> next = read(file);
        if (!next) {
            gw::log_line("reload refused; keeping the configuration in force");
            continue;
        }
        if (next->broker.nodes != current.broker.nodes || next->broker.topic_prefix != current.broker.topic_prefix ||
            next->queue.path != current.queue.path || next->broker.username != current.broker.username ||
            next->broker.password != current.broker.password || next->broker.tls_ca != current.broker.tls_ca ||
            next->broker.tls_cert != current.broker.tls_cert || next->broker.tls_key != current.broker.tls_key ||
            next->broker.client_id != current.broker.client_id ||
            next->broker.keepalive_s != current.broker.keepalive_s ||
            next->broker.max_values_per_s != current.broker.max_values_per_s ||
            !(next->home_assistant == current.home_assistant)) {
            gw::log_line(
                "reload: [broker], [homeassistant] and queue.path take effect at the next start; applying the sensors");
        }
        queue.set_max_values(next->queue.max_values);
        queue.set_byte_bounds(next->queue.max_bytes, next->queue.min_free_bytes);
        gw::log_line("reloaded " + file + ": " + std::to_string(next->sensors.size()) + " sensors");
        workers.apply(next->sensors);
        outputs.sensors(next->sensors);
        current.sensors = next->sensors;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A worker process, started by the gateway itself (worker.h).
    if (argc == 2 && std::strcmp(argv[1], "--worker") == 0) return gw::worker_main(3);
    // Before anything opens the queue.
    gw::install_sqlite_heap();

    CLI::App app{"Publishes this host's Nemlo sensors to an MQTT broker.", "nemlo-gateway"};
    nemlo::cli::use_help_format(app);
    app.footer(
        "Topics: PREFIX/HOST/status, PREFIX/HOST/NAME/value, .../info, .../status (see nemlo-gateway(1)).\n"
        "SIGHUP reloads the file; SIGTERM or SIGINT stop.\n"
        "Exit status: 0 stopped by a signal or the file checked, 1 the gateway could not run, 2 bad usage or "
        "configuration.");
    std::string file;
    std::string host;
    bool check_only = false;
    app.add_option("--config", file, "The TOML file with [broker], [queue] and [[sensor]] tables")
        ->required()
        ->type_name("FILE");
    app.add_flag("--check-config", check_only, "Check the file (and the files it names), then exit");
    app.add_option("--host-name", host, "The host's level in the topics (default: the host name)")->type_name("NAME");
    // The library's version is the loaded libnemlo's, which may be newer
    // than the one the gateway was built against.
    std::string library = nemlo::tools::version_of_library_holding(reinterpret_cast<const void*>(&Nemlo_OpenPort));
    if (library.empty()) library = "unknown";
    app.set_version_flag("--version", "nemlo-gateway " NEMLO_VERSION_STRING " (library " + library + ")",
                         "Print the gateway's and the library's version");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return nemlo::cli::parse_failure(app, e);
    }

    // Signals are taken through a signalfd in the main thread alone: blocked
    // before any thread starts, so every thread inherits the mask. SIGCHLD
    // tells of a worker's exit.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    if (host.empty()) host = host_name();
    if (const auto problem = gw::topic_level_problem(host)) {
        gw::log_line("the host's level in the topics (--host-name or the host name) " + *problem);
        return 2;
    }
    const std::optional<gw::Config> config = read(file);
    if (!config) return 2;
    if (const auto problem = gw::topics_problem(*config, host)) {
        gw::log_line(file + ": " + *problem);
        return 2;
    }
    for (const std::string& warning : config->warnings) gw::log_line(file + ": warning: " + warning);
    if (check_only) {
        std::printf("%s: ok, %zu sensors, broker %s\n", file.c_str(), config->sensors.size(),
                    brokers(config->broker).c_str());
        return 0;
    }
    const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        gw::log_line(std::string("no signalfd: ") + std::strerror(errno));
        return 1;
    }
    try {
        return serve(*config, file, host, signal_fd);
    } catch (const std::exception& e) {
        gw::log_line(std::string("the gateway failed: ") + e.what());
    } catch (...) {
        gw::log_line("the gateway failed");
    }
    return 1;
}
