#include "ext/com_port_list.h"

#include <algorithm>
#include <cstddef>
#include <tuple>

namespace nemlo {
namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = upper(c);
    return out;
}

// A name CreateFile can take after \\.\: no path separators, no control
// characters, nothing a driver could not have meant as a port.
bool usable_name(const std::string& name) {
    if (name.empty() || name.size() > 200) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '\\' || c == '/' || c == ':' || static_cast<unsigned char>(c) <= ' ';
    });
}

struct Entry {
    unsigned long number;  // 0: not COMn, after the numbered ones
    std::string key;       // the name in upper case
    ComName port;
};

}  // namespace

unsigned long com_number(const std::string& name) {
    if (name.size() < 4 || name.size() > 8 || upper(name.substr(0, 3)) != "COM" || name[3] < '1' || name[3] > '9') {
        return 0;
    }
    unsigned long n = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        n = n * 10 + static_cast<unsigned long>(name[i] - '0');
    }
    return n;
}

std::vector<ListedPort> join_com_ports(const std::vector<ComName>& registry, const std::vector<ComName>& dos_names) {
    std::vector<Entry> entries;
    const auto find = [&entries](const std::string& key) {
        return std::find_if(entries.begin(), entries.end(), [&key](const Entry& e) { return e.key == key; });
    };
    // The DOS names first: where both have a port, their device is the one
    // its name leads to now.
    for (const ComName& dos : dos_names) {
        const unsigned long number = com_number(dos.name);
        if (number == 0) continue;
        const std::string key = upper(dos.name);
        if (find(key) == entries.end()) entries.push_back({number, key, dos});
    }
    for (const ComName& entered : registry) {
        if (!usable_name(entered.name)) continue;
        const std::string key = upper(entered.name);
        const auto known = find(key);
        if (known == entries.end()) {
            entries.push_back({com_number(entered.name), key, entered});
        } else if (known->port.device.empty()) {
            known->port.device = entered.device;
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // The numbered ones first, by number; then the others by name.
        return std::make_tuple(a.number == 0, a.number, a.key) < std::make_tuple(b.number == 0, b.number, b.key);
    });
    std::vector<ListedPort> ports;
    for (const Entry& e : entries) {
        std::string detail = e.port.name;
        if (!e.port.device.empty()) detail.append("\t").append(e.port.device);
        ports.push_back({ListedPort::Kind::serial, "\\\\.\\" + e.port.name, detail});
    }
    return ports;
}

}  // namespace nemlo
