// The configuration file: what it accepts, and every refusal with its line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config.h"
#include "harness.h"

namespace {

using nemlo::gateway::BrokerNode;
using nemlo::gateway::Config;
using nemlo::gateway::ConfigError;
using nemlo::gateway::parse_config;

const char* const kBroker = "[broker]\nhost = \"127.0.0.1\"\n";

TEST(GatewayConfig, ReadsEveryKeyAndTheDefaults) {
    const nemlo::gateway_test::TempDir dir;
    const std::string password = dir.write("password", "pa55 word\n");
    const std::string text =
        "[broker]\nhost = \"broker.lan\"\nport = 8883\ntopic_prefix = \"plant\"\n"
        "client_id = \"gw7\"\nkeepalive_s = 20\nmax_values_per_s = 500\nusername = \"gw\"\npassword_file = \"" +
        password +
        "\"\n[queue]\npath = \"/tmp/q.db\"\nmax_values = 50\n"
        "[homeassistant]\ndiscovery = true\nprefix = \"ha\"\n"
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
    EXPECT_EQ(c.sensors[0].line, 16);
    EXPECT_EQ(c.broker.max_values_per_s, 500u);
    EXPECT_TRUE(c.home_assistant.discovery);
    EXPECT_EQ(c.home_assistant.prefix, "ha");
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
    EXPECT_FALSE(m.home_assistant.discovery);
    EXPECT_EQ(m.broker.max_values_per_s, 0u);
    ASSERT_EQ(m.broker.nodes.size(), 1u);
    EXPECT_EQ(m.broker.nodes[0].host, "127.0.0.1");
    EXPECT_EQ(m.broker.nodes[0].port, 1883);

    const auto listed = parse_config(
        "[broker]\nhosts = [\"a.lan:1884\", \"b.lan\", \"[::1]:1885\", \"[fe80::1]\"]\nport = 8883\n", "l.toml");
    ASSERT_TRUE(std::holds_alternative<Config>(listed)) << std::get<ConfigError>(listed).text();
    const auto& nodes = std::get<Config>(listed).broker.nodes;
    const std::vector<BrokerNode> expected{{"a.lan", 1884}, {"b.lan", 8883}, {"::1", 1885}, {"fe80::1", 8883}};
    EXPECT_EQ(nodes, expected);
    EXPECT_EQ(std::get<Config>(listed).broker.host, "a.lan");
    EXPECT_EQ(m.home_assistant.prefix, "homeassistant");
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
        {"host and hosts", "[broker]\nhost = \"h\"\nhosts = [\"a:1\"]\n", 3, "host and hosts do not go together"},
        {"hosts empty", "[broker]\nhosts = []\n", 2, "broker.hosts must be a list"},
        {"hosts not strings", "[broker]\nhosts = [1883]\n", 2, "broker.hosts must be a list"},
        {"hosts with a bad port", "[broker]\nhosts = [\"a:99999\"]\n", 2, "has no port of 1-65535"},
        {"hosts with no host", "[broker]\nhosts = [\":1883\"]\n", 2, "names an empty host"},
        {"discovery as text", std::string(kBroker) + "[homeassistant]\ndiscovery = \"yes\"\n", 4,
         "homeassistant.discovery must be true or false"},
        {"discovery prefix of two levels", std::string(kBroker) + "[homeassistant]\nprefix = \"a/b\"\n", 4,
         "homeassistant.prefix holds '/'"},
        {"unknown homeassistant key", std::string(kBroker) + "[homeassistant]\nenabled = true\n", 4,
         "unknown key 'enabled' in homeassistant"},
        {"hosts entry a number on its line", "[broker]\nhosts = [\n\"a:1\",\n1883]\n", 4,
         "broker.hosts must be a list of \"HOST:PORT\" strings"},
        {"hosts entry with a word for port", "[broker]\nhosts = [\"a:mqtt\"]\n", 2, "has no port of 1-65535"},
        {"hosts entry with an empty port", "[broker]\nhosts = [\"a:\"]\n", 2, "has no port of 1-65535"},
        {"hosts entry with a space", "[broker]\nhosts = [\"a b:1883\"]\n", 2, "broker.hosts must be a host name"},
        {"hosts entry twice", "[broker]\nhosts = [\"a:1883\",\n\"b:1883\",\n\"a:1883\"]\n", 4,
         "broker.hosts names a:1883 twice"},
        {"hosts entry twice, once by its default port", "[broker]\nhosts = [\"a\", \"a:1883\"]\n", 2,
         "broker.hosts names a:1883 twice"},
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

// One topic level as MQTT and the brokers take it.
TEST(GatewayConfig, TopicLevelsFollowMqttsRules) {
    struct Level {
        std::string text;
        const char* problem;  // nullptr: accepted
    };
    const Level cases[] = {
        {"tank1", nullptr},
        {"T\xC3\xA4nk 2", nullptr},
        {"\xF0\x9F\x8C\xA1", nullptr},
        {std::string(65535, 'a'), nullptr},
        {"", "is empty"},
        {std::string(65536, 'a'), "longer than MQTT's 65535 bytes"},
        {"a/b", "holds '/'"},
        {"a+b", "holds '+'"},
        {"a#b", "holds '#'"},
        {std::string("a\0b", 3), "control character U+0000"},
        {"a\x1f", "control character U+001F"},
        {"a\x7f", "control character U+007F"},
        {"bad\xC2\x85name", "control character U+0085"},
        {"\xC2\x9F", "control character U+009F"},
        {"\xEF\xBF\xBF", "noncharacter U+FFFF"},
        {"\xEF\xBF\xBE", "noncharacter U+FFFE"},
        {"\xEF\xB7\x90", "noncharacter U+FDD0"},
        {"\xEF\xB7\xAF", "noncharacter U+FDEF"},
        {"\xF0\x9F\xBF\xBF", "noncharacter U+1FFFF"},
        {"\xC0\xAF", "not UTF-8"},
        {"\xED\xA0\x80", "not UTF-8"},
        {"\xF4\x90\x80\x80", "not UTF-8"},
        {"a\xFF", "not UTF-8"},
        {"abc\xE2\x82", "not UTF-8"},
    };
    for (const Level& c : cases) {
        const auto problem = nemlo::gateway::topic_level_problem(c.text);
        const std::string shown = c.text.substr(0, 20);
        if (c.problem == nullptr) {
            EXPECT_FALSE(problem) << shown << ": " << *problem;
        } else {
            ASSERT_TRUE(problem) << shown;
            EXPECT_NE(problem->find(c.problem), std::string::npos) << shown << ": " << *problem;
        }
    }
}

// What --check-config and the start refuse alike: names, prefix and host
// that would make the broker or the client refuse every message.
TEST(GatewayConfig, RefusesTopicsTheBrokerWouldRefuse) {
    const auto named = [](const std::string& name) {
        return std::string(kBroker) + "[[sensor]]\nname = \"" + name + "\"\nport = \"/dev/ttyS0\"\nstream = true\n";
    };
    const Refusal cases[] = {
        {"C1 control in a name", named("bad\\u0085name"), 4, "control character U+0085"},
        {"U+FFFF in a name", named("bad\\uFFFFname"), 4, "noncharacter U+FFFF"},
        {"U+FDD0 in a name", named("bad\\uFDD0name"), 4, "noncharacter U+FDD0"},
        {"a name over 65535 bytes", named(std::string(65536, 'n')), 4, "longer than MQTT's 65535 bytes"},
        {"prefix $SYS", "[broker]\nhost = \"h\"\ntopic_prefix = \"$SYS\"\n", 3, "begins with '$'"},
        {"prefix over 65535 bytes", "[broker]\nhost = \"h\"\ntopic_prefix = \"" + std::string(70000, 'p') + "\"\n", 3,
         "longer than MQTT's 65535 bytes"},
        {"prefix with a C1 control", "[broker]\nhost = \"h\"\ntopic_prefix = \"n\\u009b\"\n", 3,
         "control character U+009B"},
        {"host with a control character", "[broker]\nhost = \"bro\\u0001ker\"\n", 2, "broker.host must be a host"},
        {"host with a space", "[broker]\nhost = \"bro ker\"\n", 2, "broker.host must be a host"},
        {"one port written two ways", named("a") + "[[sensor]]\nname = \"b\"\nport = \"/dev/./ttyS0\"\nstream = true\n",
         7, "sensors a and b are both on port /dev/./ttyS0"},
    };
    for (const Refusal& c : cases) {
        const auto result = parse_config(c.text, "bad.toml");
        ASSERT_TRUE(std::holds_alternative<ConfigError>(result)) << c.what;
        const ConfigError& e = std::get<ConfigError>(result);
        EXPECT_EQ(e.line, c.line) << c.what << ": " << e.text().substr(0, 300);
        EXPECT_NE(e.reason.find(c.reason), std::string::npos) << c.what << ": " << e.text().substr(0, 300);
    }
    // The whole topic, with the host's level, must fit too.
    const auto result = parse_config("[broker]\nhost = \"h\"\ntopic_prefix = \"" + std::string(30000, 'p') + "\"\n" +
                                         "[[sensor]]\nname = \"" + std::string(30000, 'n') +
                                         "\"\nport = \"/dev/ttyS0\"\nstream = true\n",
                                     "long.toml");
    ASSERT_TRUE(std::holds_alternative<Config>(result));
    const Config& config = std::get<Config>(result);
    EXPECT_FALSE(nemlo::gateway::topics_problem(config, "h1"));
    const auto too_long = nemlo::gateway::topics_problem(config, std::string(5600, 'h'));
    ASSERT_TRUE(too_long);
    EXPECT_NE(too_long->find("longer than MQTT's 65535 bytes"), std::string::npos) << *too_long;
    const auto bad_host = nemlo::gateway::topics_problem(config, "h\xC2\x85");
    ASSERT_TRUE(bad_host);
    EXPECT_NE(bad_host->find("control character U+0085"), std::string::npos) << *bad_host;
}

// Files named by the configuration (and the configuration itself) are read
// only when they are regular files of bounded size, and never waited on.
TEST(GatewayConfig, ReadsOnlyRegularFilesOfBoundedSizeWithoutBlocking) {
    const nemlo::gateway_test::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = dir.write("big", std::string(200000, 'x'));
    const auto with_password = [](const std::string& path) {
        return "[broker]\nhost = \"h\"\nusername = \"u\"\npassword_file = \"" + path + "\"\n";
    };
    const Refusal cases[] = {
        {"password file a directory", with_password(dir.path()), 4, "it is a directory"},
        {"password file a device", with_password("/dev/zero"), 4, "it is not a regular file"},
        {"password file a FIFO", with_password(fifo), 4, "it is not a regular file"},
        {"password file too large", with_password(big), 4, "it is larger than"},
        {"tls_ca a FIFO", "[broker]\nhost = \"h\"\ntls_ca = \"" + fifo + "\"\n", 3, "it is not a regular file"},
    };
    for (const Refusal& c : cases) {
        const auto result = parse_config(c.text, "bad.toml");
        ASSERT_TRUE(std::holds_alternative<ConfigError>(result)) << c.what;
        const ConfigError& e = std::get<ConfigError>(result);
        EXPECT_EQ(e.line, c.line) << c.what << ": " << e.text();
        EXPECT_NE(e.reason.find(c.reason), std::string::npos) << c.what << ": " << e.text();
    }
    for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path(), big + "x"}) {
        const auto result = nemlo::gateway::load_config(path);
        ASSERT_TRUE(std::holds_alternative<ConfigError>(result)) << path;
        EXPECT_NE(std::get<ConfigError>(result).reason.find("cannot read the file"), std::string::npos);
    }
    // The first line of the password file is the password; a password
    // without TLS is accepted with a warning.
    const std::string two_lines = dir.write("two", "first line\r\nsecond line\n");
    const auto result = parse_config(with_password(two_lines), "g.toml");
    ASSERT_TRUE(std::holds_alternative<Config>(result)) << std::get<ConfigError>(result).text();
    const Config& config = std::get<Config>(result);
    EXPECT_EQ(config.broker.password, "first line");
    ASSERT_EQ(config.warnings.size(), 1u);
    EXPECT_NE(config.warnings[0].find("clear text"), std::string::npos) << config.warnings[0];
}

}  // namespace
