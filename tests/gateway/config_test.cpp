// The configuration file: what it accepts, and every refusal with its line.
#include <gtest/gtest.h>

#include <string>

#include "config.h"
#include "harness.h"

namespace {

using nemlo::gateway::Config;
using nemlo::gateway::ConfigError;
using nemlo::gateway::parse_config;

const char* const kBroker = "[broker]\nhost = \"127.0.0.1\"\n";

TEST(GatewayConfig, ReadsEveryKeyAndTheDefaults) {
    const nemlo::gateway_test::TempDir dir;
    const std::string password = dir.write("password", "pa55 word\n");
    const std::string text =
        "[broker]\nhost = \"broker.lan\"\nport = 8883\ntopic_prefix = \"plant\"\n"
        "client_id = \"gw7\"\nkeepalive_s = 20\nusername = \"gw\"\npassword_file = \"" +
        password +
        "\"\n[queue]\npath = \"/tmp/q.db\"\nmax_values = 50\n"
        "[[sensor]]\nname = \"tank1\"\nport = \"/dev/ttyUSB0\"\nbaud = 115200\naddress = 7\n"
        "measure_every_ms = 500\n"
        "[[sensor]]\nname = \"flow\"\nusb = \"FT232R USB UART\"\nstream = true\n";
    const auto result = parse_config(text, "g.toml");
    ASSERT_TRUE(std::holds_alternative<Config>(result)) << std::get<ConfigError>(result).text();
    const Config& c = std::get<Config>(result);
    EXPECT_EQ(c.broker.host, "broker.lan");
    EXPECT_EQ(c.broker.port, 8883);
    EXPECT_EQ(c.broker.topic_prefix, "plant");
    EXPECT_EQ(c.broker.client_id, "gw7");
    EXPECT_EQ(c.broker.keepalive_s, 20);
    EXPECT_EQ(c.broker.username, "gw");
    EXPECT_EQ(c.broker.password, "pa55 word");  // without its newline
    EXPECT_EQ(c.queue.path, "/tmp/q.db");
    EXPECT_EQ(c.queue.max_values, 50u);
    ASSERT_EQ(c.sensors.size(), 2u);
    EXPECT_EQ(c.sensors[0].name, "tank1");
    EXPECT_EQ(c.sensors[0].port, "/dev/ttyUSB0");
    EXPECT_EQ(c.sensors[0].baud, 115200u);
    EXPECT_EQ(c.sensors[0].address, 7);
    EXPECT_EQ(c.sensors[0].measure_every_ms, 500);
    EXPECT_FALSE(c.sensors[0].stream);
    EXPECT_EQ(c.sensors[0].line, 12);
    EXPECT_EQ(c.sensors[1].usb, "FT232R USB UART");
    EXPECT_TRUE(c.sensors[1].stream);
    EXPECT_EQ(c.sensors[1].baud, 9600u);
    EXPECT_EQ(c.sensors[1].address, 1);

    const auto minimal = parse_config(kBroker, "m.toml");
    ASSERT_TRUE(std::holds_alternative<Config>(minimal));
    const Config& m = std::get<Config>(minimal);
    EXPECT_EQ(m.broker.port, 1883);
    EXPECT_EQ(m.broker.topic_prefix, "nemlo");
    EXPECT_EQ(m.queue.path, "/var/lib/nemlo-gateway/queue.db");
    EXPECT_EQ(m.queue.max_values, 1000000u);
    EXPECT_TRUE(m.sensors.empty());
}

struct Refusal {
    const char* what;
    std::string text;
    int line;
    const char* reason;
};

TEST(GatewayConfig, RefusesWithTheLineAndTheReason) {
    const nemlo::gateway_test::TempDir dir;
    const std::string not_pem = dir.write("ca.pem", "this is no certificate\n");
    const std::string sensor = "[[sensor]]\nname = \"a\"\nport = \"/dev/ttyS0\"\nmeasure_every_ms = 100\n";
    const Refusal cases[] = {
        {"syntax", std::string(kBroker) + "port = = 1\n", 3, ""},
        {"unknown top-level key", std::string(kBroker) + "colour = \"blue\"\n", 3, "unknown key 'colour'"},
        {"unknown broker key", "[broker]\nhost = \"h\"\npasword = \"x\"\n", 3, "unknown key 'pasword' in broker"},
        {"unknown sensor key", std::string(kBroker) + sensor + "rate = 5\n", 7, "unknown key 'rate' in [[sensor]] #1"},
        {"no broker", sensor, 1, "no [broker] table"},
        {"no host", "[broker]\nport = 1883\n", 1, "broker has no host"},
        {"port out of range", "[broker]\nhost = \"h\"\nport = 70000\n", 3, "broker.port = 70000 is outside 1-65535"},
        {"no name", std::string(kBroker) + "[[sensor]]\nport = \"/dev/ttyS0\"\nstream = true\n", 3,
         "[[sensor]] #1 has no name"},
        {"name with a slash", std::string(kBroker) + "[[sensor]]\nname = \"a/b\"\nport = \"p\"\nstream = true\n", 4,
         "must be one topic level"},
        {"neither port nor usb", std::string(kBroker) + "[[sensor]]\nname = \"a\"\nstream = true\n", 3,
         "sensor a needs either port or usb"},
        {"neither measure nor stream", std::string(kBroker) + "[[sensor]]\nname = \"a\"\nport = \"p\"\n", 3,
         "sensor a needs measure_every_ms or stream = true"},
        {"both measure and stream",
         std::string(kBroker) + "[[sensor]]\nname = \"a\"\nport = \"p\"\nstream = true\nmeasure_every_ms = 5\n", 7,
         "sensor a has both stream and measure_every_ms"},
        {"address above 255", std::string(kBroker) + sensor + "address = 256\n", 7, "address = 256 is outside 0-255"},
        {"address below 0", std::string(kBroker) + sensor + "address = -1\n", 7, "address = -1 is outside 0-255"},
        {"address as text", std::string(kBroker) + sensor + "address = \"1\"\n", 7, "address must be an integer"},
        {"two sensors on one port",
         std::string(kBroker) + sensor + "[[sensor]]\nname = \"b\"\nport = \"/dev/ttyS0\"\nstream = true\n", 7,
         "sensors a and b are both on port /dev/ttyS0"},
        {"two sensors with one name",
         std::string(kBroker) + sensor + "[[sensor]]\nname = \"a\"\nport = \"/dev/ttyS1\"\nstream = true\n", 7,
         "two sensors are named a"},
        {"unreadable password file",
         "[broker]\nhost = \"h\"\nusername = \"u\"\npassword_file = \"" + dir.file("missing") + "\"\n", 4,
         "cannot read password_file"},
        {"password without user", "[broker]\nhost = \"h\"\npassword_file = \"" + dir.file("missing") + "\"\n", 3,
         "needs broker.username"},
        {"tls_ca that does not load", "[broker]\nhost = \"h\"\ntls_ca = \"" + not_pem + "\"\n", 3, "does not load"},
        {"tls_ca missing", "[broker]\nhost = \"h\"\ntls_ca = \"" + dir.file("none.pem") + "\"\n", 3,
         "cannot read tls_ca"},
        {"tls_cert without key",
         "[broker]\nhost = \"h\"\ntls_ca = \"" + not_pem + "\"\ntls_cert = \"" + not_pem + "\"\n", 4,
         "tls_cert and tls_key go together"},
        {"max_values 0", std::string(kBroker) + "[queue]\nmax_values = 0\n", 4, "outside 1-"},
    };
    for (const Refusal& c : cases) {
        const auto result = parse_config(c.text, "bad.toml");
        ASSERT_TRUE(std::holds_alternative<ConfigError>(result)) << c.what;
        const ConfigError& e = std::get<ConfigError>(result);
        EXPECT_EQ(e.file, "bad.toml") << c.what;
        EXPECT_EQ(e.line, c.line) << c.what << ": " << e.text();
        EXPECT_NE(e.reason.find(c.reason), std::string::npos) << c.what << ": " << e.text();
    }
}

}  // namespace
